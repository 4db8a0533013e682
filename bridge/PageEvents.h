// Delivery of dictation events to the page: `window.orvelleSpeechInput?.(event)` in the page's
// own world of the main frame. The event travels as JSON text and is parsed in the function
// body, so the page gets real strings and a real boolean "final".
#pragma once

#include <string>

namespace orvelle {

inline constexpr const char* kPageEventFunctionBody = "window.orvelleSpeechInput?.(event)";
inline constexpr const char* kPageEventArgumentName = "event";

// The body actually run: binds `event` to the parsed JSON, then runs the fixed body.
std::string pageEventScript();

}  // namespace orvelle
