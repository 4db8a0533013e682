// A page's request for files, as the web view reports it. The request itself names no frame:
// the view reports with it the last activation it learnt of in any of its frames, from which
// the rules credit a frame, or none.
#pragma once

#include <optional>
#include <string>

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

struct FileRequest {
  // The identity of the web view that asks (WebView::identity()).
  const void* webView = nullptr;
  // The last activation in any frame of that view since its main document changed, and not
  // yet followed by a request.
  std::optional<Activation> lastActivation;
  double time = 0;  // when the request came, on the activations' clock
  // The user pressed a pointer button or a key on the view and no frame has reported it since.
  bool pressUnaccounted = false;
};

}  // namespace orvelle
