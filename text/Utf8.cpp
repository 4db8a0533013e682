/*
 * Repairs bytes through GLib, which turns even an embedded NUL into U+FFFD.
 */
#include "text/Utf8.h"

#include <glib.h>

namespace orvelle {

std::string decodeUtf8Lossy(std::string_view bytes) {
  g_autofree gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  return valid;
}

}  // namespace orvelle
