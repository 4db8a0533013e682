// The navigation policy: workbench pages and the sign-in start stay in the window, other
// "https" addresses go to the default browser, everything else is dropped.
#pragma once

#include <optional>

#include "desktop/WebViewDelegate.h"
#include "web/Address.h"

namespace orvelle {

struct NavigationOutcome {
  NavigationDecision decision = NavigationDecision::cancel;
  bool openInDefaultBrowser = false;

  friend bool operator==(const NavigationOutcome&, const NavigationOutcome&) = default;
};

NavigationOutcome decideNavigation(const std::optional<Address>& requested,
                                   const std::optional<Address>& origin);

}  // namespace orvelle
