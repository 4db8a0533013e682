// The main window as a place to drop files on, for a FileDropHandler: gtk3/ and gtk4/ each make
// it with their toolkit's drag and drop. The web view inside the window is no drop target at
// all, so that the page never sees what is dragged over it.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/FileDrop.h"

namespace orvelle::gtk {

class WindowDrop {
 public:
  virtual ~WindowDrop() = default;
};

// Makes `window` take file drags for `handler` and `view` (inside it) take none. `handler` must
// outlive what is returned; the window may go first.
std::unique_ptr<WindowDrop> acceptFileDrops(GtkWindow* window, GtkWidget* view,
                                            FileDropHandler& handler);

// The files of an accepted drop, handed to `handler` from the main loop once the drop's own
// handling is over: one drop at a time.
class DroppedFiles {
 public:
  explicit DroppedFiles(FileDropHandler& handler) : handler_(handler) {}
  // Files not handed over yet are not.
  ~DroppedFiles();
  DroppedFiles(const DroppedFiles&) = delete;
  DroppedFiles& operator=(const DroppedFiles&) = delete;

  // Whether a drop's files wait to be handed over.
  bool waiting() const { return idle_ != 0; }
  // To be called only while none wait.
  void handOver(std::vector<std::string> paths);

 private:
  FileDropHandler& handler_;
  std::vector<std::string> paths_;
  guint idle_ = 0;
};

// Whether a dialog of the application (a file chooser or an alert) holds `window` now: a modal
// window other than it is shown.
bool dialogHolds(GtkWindow* window);

// The local path of `file`, or an empty text when it is not a local file.
std::string localPath(GFile* file);

}  // namespace orvelle::gtk
