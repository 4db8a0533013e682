#include "web/Address.h"

#include <glib.h>

#include <algorithm>
#include <utility>

namespace orvelle {
namespace {

std::optional<std::string> component(const char* value) {
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Where the host (with its port) of an address with an authority starts and ends; an empty
// span when the address has none.
std::pair<size_t, size_t> hostSpan(std::string_view text) {
  const size_t separator = text.find("://");
  if (separator == std::string_view::npos ||
      text.find_first_of("/?#") < separator)  // "://" inside a path is no authority
    return {0, 0};
  const size_t start = separator + 3;
  const size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const size_t at = text.rfind('@', end - 1);
  return {at != std::string_view::npos && at >= start ? at + 1 : start, end};
}

// The web view accepts a "%" that starts no escape in the user information, path, query and
// fragment and keeps it as it is; GLib's parser refuses it. Written as "%25" it parses, and the
// component keeps a "%" where the address had one, so no component can become "/",
// "/auth/login" or absent by it. In the host a "%" is refused, as the web view refuses it.
std::string escapeBarePercents(std::string_view text) {
  const auto [hostStart, hostEnd] = hostSpan(text);
  std::string escaped;
  escaped.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    escaped += text[i];
    const bool inHost = i >= hostStart && i < hostEnd;
    if (text[i] == '%' && !inHost &&
        !(i + 2 < text.size() && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2])))
      escaped += "25";
  }
  return escaped;
}

}  // namespace

std::optional<Address> Address::parse(std::string_view text) {
  // GUri needs a NUL-terminated string; an embedded NUL can never be part of an address.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string owned(text);
  const std::string parsed = escapeBarePercents(text);
  g_autoptr(GUri) uri =
      g_uri_parse(parsed.c_str(),
                  static_cast<GUriFlags>(G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_ENCODED_PATH |
                                         G_URI_FLAGS_ENCODED_QUERY),
                  nullptr);
  if (uri == nullptr) return std::nullopt;
  Address address;
  address.scheme = component(g_uri_get_scheme(uri));
  address.host = component(g_uri_get_host(uri));
  const int port = g_uri_get_port(uri);
  if (port >= 0) address.port = port;
  address.path = g_uri_get_path(uri);
  address.query = component(g_uri_get_query(uri));
  address.user = component(g_uri_get_user(uri));
  address.password = component(g_uri_get_password(uri));
  address.fragment = component(g_uri_get_fragment(uri));
  address.text = owned;
  return address;
}

std::optional<Address> Address::parseOptional(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse(std::string_view(*text));
}

}  // namespace orvelle
