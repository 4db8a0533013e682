// Orvelle: the application on the shell of the toolkit it is built with.
#include "gtk/GtkShell.h"
#include "gtk/RunApplication.h"

int main() {
  return orvelle::gtk::runApplication([](GtkApplication* application, auto layout) {
    return std::make_unique<orvelle::gtk::GtkShell>(application, std::move(layout));
  });
}
