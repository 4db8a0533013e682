// How far the page is magnified: the user steps it in and out from the keyboard and back to its
// own size. The level lives as long as the view does; it is never stored.
#pragma once

namespace orvelle {

enum class ZoomChange { in, out, reset };

// The page's own size.
inline constexpr double kUnzoomed = 1.0;

// The level after `change` from `level`: the next step of a fixed ladder above or below it
// (50 % to 300 %), staying at the ladder's end once there; `reset` gives the page's own size.
// A level between two steps (or outside the ladder) goes to the nearest step in that direction.
double zoomLevelAfter(double level, ZoomChange change);

}  // namespace orvelle
