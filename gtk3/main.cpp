// Orvelle on GTK 3 and WebKit2GTK 4.1.
#include "gtk/RunApplication.h"
#include "gtk3/GtkShell.h"

// Starts the application with a factory that builds the GTK 3 shell on request.
int main() {
  return orvelle::gtk::runApplication([](GtkApplication* application, auto layout) {
    return std::make_unique<orvelle::gtk3::GtkShell>(application, std::move(layout));
  });
}
