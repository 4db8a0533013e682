// Which file-upload requests get a file chooser: only those of the application's web view,
// from its main frame, while that frame shows a workbench page. The request itself names no
// frame; it is credited to the activation that came just before it, when that is beyond doubt.
#pragma once

#include <optional>
#include <string>

#include "web/Address.h"

namespace orvelle {

struct RequestingFrame {
  bool isMainFrame = false;
  std::optional<std::string> address;        // the frame's document's address now
  std::optional<std::string> loadedAddress;  // the address that document was loaded from
};

// Something in a frame of the view that can make it ask for files: a click or DOMActivate
// event, or a page's call of click(), showPicker() or dispatchEvent().
struct Activation {
  RequestingFrame frame;
  // Its target is a file input of that frame's own document, connected and enabled.
  bool opensChooser = false;
  // It is the user's own press of a pointer button or a key in that frame.
  bool userInput = false;
  double time = 0;  // seconds on a monotonic clock, when the application learnt of it
};

// The extension reports an activation just before the web view asks for files, over the same
// connection: the request follows it by 0.1-0.2 ms, also with every core of the machine busy.
// A page's own handlers between the two add their running time. An older activation is not the
// request's.
inline constexpr double kActivationLifetimeSeconds = 0.25;

// The frame a file request made at `now` comes from: the one of `last`, the last activation in
// any frame of the view since its document changed, when that one could open a chooser, is of
// the main frame and fresh. Otherwise an unknown frame, which no rule accepts. So is every
// request while `pressUnaccounted`: the user pressed a pointer button or a key on the view and
// no frame has reported it since, so it went where activations are not seen (a frame that may
// run no script), and whatever the page did meanwhile proves nothing.
RequestingFrame attributeFileRequest(const std::optional<Activation>& last, double now,
                                     bool pressUnaccounted);

bool mayShowUploadChooser(const void* applicationWebView, const void* askingWebView,
                          const RequestingFrame& frame, const std::optional<Address>& origin);

}  // namespace orvelle
