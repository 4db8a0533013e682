#include "web/NavigationPolicy.h"

#include "web/AddressClassification.h"

namespace orvelle {

NavigationOutcome decideNavigation(const std::optional<Address>& requested,
                                   const std::optional<Address>& origin) {
  if (isWorkbenchPage(requested, origin)) return {NavigationDecision::allow, false};
  if (isSignInStart(requested, origin)) return {NavigationDecision::allow, false};
  if (!requested) return {NavigationDecision::cancel, false};
  // Exact comparison: a scheme the platform reports in capitals is not "https".
  if (requested->scheme == "https") return {NavigationDecision::cancel, true};
  return {NavigationDecision::cancel, false};
}

}  // namespace orvelle
