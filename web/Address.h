// An absolute address (RFC 3986) with the components the rules read, as GLib's URI parser
// reports them. Components are compared exactly; nothing is normalised here beyond what the
// parser itself does (it lower-cases the scheme) and a "%" that starts no escape, which the web
// view accepts outside the host: the path and the query report it as "%25".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvelle {

struct Address {
  std::optional<std::string> scheme;
  std::optional<std::string> host;
  std::optional<int> port;  // absent when the address names none
  std::string path;         // empty when nothing follows the host and port
  std::optional<std::string> query;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> fragment;
  std::string text;  // the address as parsed, for handing back to the platform

  // Parses an absolute address; absent when it does not parse as one.
  static std::optional<Address> parse(std::string_view text);
  // The same for an address that may be absent, as the platform reports them.
  static std::optional<Address> parseOptional(const std::optional<std::string>& text);

  friend bool operator==(const Address&, const Address&) = default;
};

}  // namespace orvelle
