/*
 * Both overloads build the same sentence; the errno one only looks up its reason.
 */
#include "posix/FileErrorText.h"

#include <glib.h>

namespace orvelle {

std::string fileErrorText(std::string_view action, const std::string& path,
                          std::string_view reason) {
  // A path need not be valid UTF-8, but its display name is.
  g_autofree gchar* name = g_filename_display_name(path.c_str());
  std::string text(action);
  text += " “";
  text += name;
  text += "”: ";
  text += reason;
  return text;
}

std::string fileErrorText(std::string_view action, const std::string& path, int error) {
  return fileErrorText(action, path, std::string_view(g_strerror(error)));
}

}  // namespace orvelle
