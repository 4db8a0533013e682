// The main window of the toolkit the application is built with: gtk3/ (GTK 3, around the
// WebKit2GTK 4.1 view) or gtk4/ (GTK 4, around the WebKitGTK 6.0 view) defines it.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "glib/InstallLayout.h"
#include "gtk/ApplicationShell.h"

namespace orvelle::gtk {

class GtkShell final : public ApplicationShell {
 public:
  GtkShell(GtkApplication* application, std::optional<InstallLayout> layout);

  void showMainWindow() override;
  void openInDefaultBrowser(const std::string& address) override;
  void toggleFullScreen() override;
};

}  // namespace orvelle::gtk
