// The sender checks for page messages and what an accepted message asks for.
#pragma once

#include <optional>
#include <string>

#include "desktop/PageMessage.h"
#include "web/Address.h"

namespace orvelle {

struct ApplicationFocus {
  bool applicationIsActive = false;
  bool mainWindowIsKey = false;
};

struct PageMessageAction {
  enum class Kind { drop, dictationCommand, toggleFullScreen };
  Kind kind = Kind::drop;
  std::string command;  // for dictationCommand: the body, unchanged

  friend bool operator==(const PageMessageAction&, const PageMessageAction&) = default;
};

// `focus` is read only for the body "start" of "speechInput".
PageMessageAction checkPageMessage(const PageMessage& message, const void* applicationWebView,
                                   const std::optional<Address>& origin,
                                   const ApplicationFocus& focus);

}  // namespace orvelle
