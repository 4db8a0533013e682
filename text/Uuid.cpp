/*
 * Upper-cases GLib's random UUID by ASCII rules, whatever the locale.
 */
#include "text/Uuid.h"

#include <glib.h>

namespace orvelle {

std::string randomUpperCaseUuid() {
  g_autofree gchar* uuid = g_uuid_string_random();
  g_autofree gchar* upper = g_ascii_strup(uuid, -1);
  return upper;
}

}  // namespace orvelle
