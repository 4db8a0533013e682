// The main window of the toolkit the application is built with: gtk3/ (GTK 3, around the
// WebKit2GTK 4.1 view) or gtk4/ (GTK 4, around the WebKitGTK 6.0 view) defines it.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

#include "glib/InstallLayout.h"
#include "gtk/ApplicationShell.h"

namespace orvelle::gtk {

class GtkShell final : public ApplicationShell {
 public:
  GtkShell(GtkApplication* application, std::optional<InstallLayout> layout);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  void showMainWindow() override;
  void openInDefaultBrowser(const std::string& address) override;
  void toggleFullScreen() override;

 private:
  // What the toolkit needs beyond its own doing for assistive technology to read the window's
  // menus and keep the focus on the page: nothing with GTK 3.
  struct Accessibility;
  std::unique_ptr<Accessibility> accessibility_;
};

}  // namespace orvelle::gtk
