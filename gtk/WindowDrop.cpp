/*
 * Defers an accepted drop's paths to one idle callback on the main loop, and answers drop targets'
 * questions about modal dialogs and local paths.
 */
#include "gtk/WindowDrop.h"

#include <utility>

namespace orvelle::gtk {

DroppedFiles::~DroppedFiles() {
  if (idle_ != 0) g_source_remove(idle_);
}

void DroppedFiles::handOver(std::vector<std::string> paths) {
  paths_ = std::move(paths);
  idle_ = g_idle_add(
      [](gpointer data) -> gboolean {
        auto* self = static_cast<DroppedFiles*>(data);
        // Cleared first: the source ends with this call, so a kept id would leave waiting() true
        // and have the destructor remove a dead source.
        self->idle_ = 0;
        self->handler_.dropFiles(std::exchange(self->paths_, {}));
        return G_SOURCE_REMOVE;
      },
      this);
}

bool dialogHolds(GtkWindow* window) {
  // The list is ours, the windows in it are not.
  g_autoptr(GList) toplevels = gtk_window_list_toplevels();
  bool held = false;
  for (GList* w = toplevels; w != nullptr; w = w->next) {
    auto* other = GTK_WINDOW(w->data);
    if (other != window && gtk_window_get_modal(other) && gtk_widget_get_visible(GTK_WIDGET(other)))
      held = true;
  }
  return held;
}

std::string localPath(GFile* file) {
  g_autofree char* path = g_file_get_path(file);
  // The returned string copies the characters before g_autofree releases them.
  return path != nullptr ? path : "";
}

}  // namespace orvelle::gtk
