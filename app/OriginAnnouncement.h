// The origin announcement: the bytes of the one read of the service's stdout, decoded as UTF-8
// (ill-formed sequences become U+FFFD), trimmed of Unicode white space and line breaks, parsed
// as an address and accepted only when it is a valid origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "text/Utf8.h"
#include "web/Address.h"

namespace orvelle {

std::string trimWhitespaceAndNewlines(std::string_view text);
std::optional<Address> acceptOriginAnnouncement(std::string_view bytes);

}  // namespace orvelle
