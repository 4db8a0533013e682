// A message a page posted on one of the two channels, with the facts about its sender that
// the web process extension reads where the page cannot forge them.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace orvelle {

// The JSON type of the posted body; only a text is ever acted on.
struct PageMessageBody {
  enum class Kind { text, number, boolean, list, dictionary, null, other };
  Kind kind = Kind::null;
  std::string text;  // the value when kind == text
};

// The security origin of the sending document. An opaque origin (sandboxed documents, data:
// addresses) has none of the three components.
struct SecurityOrigin {
  std::optional<std::string> protocol;
  std::optional<std::string> host;
  std::optional<int> port;  // as the origin reports it; absent when it names none
};

struct PageMessage {
  std::string name;
  PageMessageBody body;
  // The identity of the web view the message came from; compared with the application's own.
  const void* webView = nullptr;
  bool isMainFrame = false;
  std::optional<std::string> frameAddress;   // the address of the sending frame's document now
  std::optional<std::string> loadedAddress;  // the address that document was loaded from
  SecurityOrigin securityOrigin;
};

}  // namespace orvelle
