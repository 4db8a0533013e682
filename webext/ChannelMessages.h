// The messages the web process extension sends to the application, defined once for both
// sides. Each is a WebKitUserMessage whose parameters have the GVariant type given here.
#pragma once

#include <cstdint>

namespace orvelle::channel {

// A frame posted a value on one of the two message handlers.
//   s  the handler name (kToggleFullscreenHandler or kSpeechInputHandler)
//   u  the posted value's JSON type (BodyKind)
//   ay the posted text (UTF-8, no terminator) when the type is text, otherwise empty; a text
//      may hold NUL characters, which a GVariant string cannot
//   b  whether the sending frame is the main frame
//   ms the address of the sending frame's document now, when it has one
//   ms the address that document was loaded from, when it had one
//   s  the security origin of the sending document as it serialises itself ("null" when opaque)
inline constexpr char kPageMessageName[] = "orvelle.PageMessage";
inline constexpr char kPageMessageType[] = "(suaybmsmss)";
// The format the extension builds it with: the text is a GVariant of its own.
inline constexpr char kPageMessageFormat[] = "(su@aybmsmss)";

// Something in some frame that can make the view ask for files: a click or DOMActivate event,
// or a page's call of click(), showPicker() or dispatchEvent(); reported before it acts.
//   b  whether that frame is the main frame
//   b  whether its target is a file input of that frame's own document, connected and enabled
//   b  whether it is the user's own press of a pointer button or a key (a trusted mousedown or
//      keydown) in that frame
//   ms the address of that frame's document now, when it has one
//   ms the address that document was loaded from, when it had one
inline constexpr char kActivationName[] = "orvelle.Activation";
inline constexpr char kActivationType[] = "(bbbmsms)";

// The message handlers defined in every frame, as window.webkit.messageHandlers names them.
inline constexpr char kToggleFullscreenHandler[] = "toggleFullscreen";
inline constexpr char kSpeechInputHandler[] = "speechInput";

// Wire values of the posted value's type; never renumber.
enum class BodyKind : std::uint32_t {
  text = 0,
  number = 1,
  boolean = 2,
  list = 3,
  dictionary = 4,
  null = 5,
  other = 6,  // undefined, a function, a symbol, a big integer
};

}  // namespace orvelle::channel
