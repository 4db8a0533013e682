// The main window on GTK 3, around the WebKit2GTK 4.1 web view.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "glib/InstallLayout.h"
#include "gtk/ApplicationShell.h"

namespace orvelle::gtk3 {

class GtkShell final : public gtk::ApplicationShell {
 public:
  GtkShell(GtkApplication* application, std::optional<InstallLayout> layout);

  void showMainWindow() override;
  void openInDefaultBrowser(const std::string& address) override;
  void toggleFullScreen() override;
};

}  // namespace orvelle::gtk3
