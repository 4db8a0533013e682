/*
 * Looks for a GPU by device files alone, so it needs no display or GL context.
 */
#include "gtk/Rendering.h"

#include <glib.h>

namespace orvelle::gtk {

bool drawsInSoftware() {
  if (g_file_test("/dev/nvidiactl", G_FILE_TEST_EXISTS)) return false;
  g_autoptr(GDir) devices = g_dir_open("/dev/dri", 0, nullptr);
  if (devices == nullptr) return true;
  bool renderNode = false;
  while (const char* name = g_dir_read_name(devices)) {
    // With only card0 listed, renderNode stays false and the function returns true.
    if (g_str_has_prefix(name, "renderD")) renderNode = true;
  }
  return !renderNode;
}

}  // namespace orvelle::gtk
