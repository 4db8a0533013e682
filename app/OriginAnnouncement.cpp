#include "app/OriginAnnouncement.h"

#include <glib.h>

#include "web/AddressClassification.h"

namespace orvelle {

std::string trimWhitespaceAndNewlines(std::string_view text) {
  // Both ends, by code point: Unicode white space (tab and the separators Z*) and the newline
  // set U+000A..U+000D, U+0085, U+2028, U+2029.
  auto isTrimmed = [](gunichar c) {
    return g_unichar_isspace(c) || (c >= 0x09 && c <= 0x0d) || c == 0x85;
  };
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  while (begin < end && isTrimmed(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    // Steps back a whole code point, not a byte: U+2028, for example, takes three bytes.
    const char* last = g_utf8_find_prev_char(begin, end);
    if (last == nullptr || !isTrimmed(g_utf8_get_char(last))) break;
    end = last;
  }
  return std::string(begin, end);
}

std::optional<Address> acceptOriginAnnouncement(std::string_view bytes) {
  const std::string text = trimWhitespaceAndNewlines(decodeUtf8Lossy(bytes));
  std::optional<Address> address = Address::parse(text);
  // The address is passed for both arguments, so it has to qualify against itself.
  if (!address || !isWorkbenchPage(address, address)) return std::nullopt;
  return address;
}

}  // namespace orvelle
