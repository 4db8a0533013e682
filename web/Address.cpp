#include "web/Address.h"

#include <glib.h>

namespace orvelle {
namespace {

std::optional<std::string> component(const char* value) {
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<Address> Address::parse(std::string_view text) {
  // GUri needs a NUL-terminated string; an embedded NUL can never be part of an address.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string owned(text);
  GUri* uri =
      g_uri_parse(owned.c_str(),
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
  g_uri_unref(uri);
  return address;
}

}  // namespace orvelle
