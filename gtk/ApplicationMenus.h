// The application's menus, the same with either toolkit: "Orvelle" (Import Kit Pairing…, Quit
// Orvelle) and "Edit" (Cut, Copy, Paste, Select All), as actions of the application with their
// accelerators and mnemonics, and the menu bar that shows them; and the window's keys that have
// no menu item: F11 for full screen, Ctrl+plus, Ctrl+minus and Ctrl+0 for the page's zoom.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <vector>

#include "glib/SignalConnection.h"
#include "web/PageZoom.h"

namespace orvelle::gtk {

struct MenuCommands {
  std::function<void()> pairKit;
  std::function<void()> quit;
  // A WebKit editing command ("Cut", "Copy", "Paste", "SelectAll") for the focused element.
  std::function<void(const char* command)> edit;
  std::function<void()> toggleFullScreen;
  std::function<void(ZoomChange)> zoom;
};

class ApplicationMenus {
 public:
  // Adds the actions to `application` and sets its menu bar.
  ApplicationMenus(GtkApplication* application, MenuCommands commands);
  // The actions stay with the application but do nothing more.
  ~ApplicationMenus() = default;
  ApplicationMenus(const ApplicationMenus&) = delete;
  ApplicationMenus& operator=(const ApplicationMenus&) = delete;

 private:
  MenuCommands commands_;
  // Each action's "activate" handler, which runs one of commands_: they go before it.
  std::vector<SignalConnection> handlers_;
};

}  // namespace orvelle::gtk
