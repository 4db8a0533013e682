/*
 * Compares an address part by part with the service's origin, itself given as an address. The root
 * and sign-in checks share one comparison and differ only in the path; the document check applies
 * the root check to two addresses.
 */
#include "web/AddressClassification.h"

namespace orvelle {
namespace {

constexpr const char* kScheme = "http";
constexpr const char* kHost = "127.0.0.1";
constexpr const char* kRootPath = "/";
constexpr const char* kSignInPath = "/auth/login";

bool hasNoExtras(const Address& a) { return !a.query && !a.user && !a.password; }

bool isValidOrigin(const Address& o) {
  return o.scheme == kScheme && o.host == kHost && o.port && *o.port >= 1 && *o.port <= 65535 &&
         o.path == kRootPath && hasNoExtras(o);
}

// Same scheme, host and port as a valid origin, the given path, no extras.
bool isPageOf(const std::optional<Address>& address, const std::optional<Address>& origin,
              const char* path) {
  // An invalid origin matches nothing, not even an address equal to it.
  if (!address || !origin || !isValidOrigin(*origin)) return false;
  const Address& a = *address;
  // The fragment is not compared: "/#a" passes as the root, "/?a" does not.
  return a.scheme && a.scheme == origin->scheme && a.host && a.host == origin->host && a.port &&
         a.port == origin->port && a.path == path && hasNoExtras(a);
}

}  // namespace

bool isWorkbenchPage(const std::optional<Address>& address, const std::optional<Address>& origin) {
  return isPageOf(address, origin, kRootPath);
}

bool isSignInStart(const std::optional<Address>& address, const std::optional<Address>& origin) {
  return isPageOf(address, origin, kSignInPath);
}

bool isWorkbenchDocument(const std::optional<Address>& loadedFrom,
                         const std::optional<Address>& current,
                         const std::optional<Address>& origin) {
  return isWorkbenchPage(loadedFrom, origin) && isWorkbenchPage(current, origin);
}

}  // namespace orvelle
