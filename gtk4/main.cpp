// Orvelle on GTK 4 and WebKitGTK 6.0.
#include "gtk/RunApplication.h"
#include "gtk4/GtkShell.h"

// Starts the application with a factory that builds the GTK 4 shell on request.
int main() {
  return orvelle::gtk::runApplication([](GtkApplication* application, auto layout) {
    return std::make_unique<orvelle::gtk4::GtkShell>(application, std::move(layout));
  });
}
