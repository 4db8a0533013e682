// Delivery of dictation events to the page: `window.orvelleSpeechInput?.(event)` in the page's
// own world of the main frame. The event travels as JSON text in the function's one argument
// and is parsed in its body, so the page gets real strings and a real boolean "final".
#pragma once

#include <string>

namespace orvelle {

// The name of the function's argument that carries the event's JSON text.
inline constexpr const char* kPageEventArgumentName = "eventJSON";

// The body run with that argument: binds `event` to the parsed JSON, then calls the page.
std::string pageEventScript();

}  // namespace orvelle
