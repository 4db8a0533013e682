#include "gtk/GtkShell.h"

#include <utility>

#include "gtk/Rendering.h"

namespace orvelle::gtk {
namespace {

// The height the menu bar takes above the web view, so that the view itself gets the content
// size.
int menuBarHeight(GMenuModel* menubar) {
  if (menubar == nullptr) return 0;
  g_autoptr(GtkWidget) bar =
      GTK_WIDGET(g_object_ref_sink(gtk_popover_menu_bar_new_from_model(menubar)));
  int natural = 0;
  gtk_widget_measure(bar, GTK_ORIENTATION_VERTICAL, -1, nullptr, &natural, nullptr, nullptr);
  return natural;
}

// Full screen is left with Escape, as a keyboard user expects, whatever the page does with the
// key: seen before the view gets it, and only while the window is full screen.
void leaveFullScreenOnEscape(GtkWindow* window) {
  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect(
      keys, "key-pressed",
      G_CALLBACK(+[](GtkEventControllerKey* controller, guint keyval, guint, GdkModifierType state,
                     gpointer) -> gboolean {
        auto* window =
            GTK_WINDOW(gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(controller)));
        if (keyval != GDK_KEY_Escape || (state & gtk_accelerator_get_default_mod_mask()) != 0 ||
            !gtk_window_is_fullscreen(window))
          return FALSE;
        gtk_window_unfullscreen(window);
        return TRUE;
      }),
      nullptr);
  gtk_widget_add_controller(GTK_WIDGET(window), keys);  // the window owns it
}

}  // namespace

GtkShell::GtkShell(GtkApplication* application, std::optional<InstallLayout> layout)
    : ApplicationShell(application, std::move(layout)) {}

void GtkShell::showMainWindow() {
  const bool software = drawsInSoftware();
  // GTK looks for a renderer named on the display (the hook its inspector uses) before it reads
  // GSK_RENDERER; whoever sets that variable keeps their choice.
  if (software && g_getenv("GSK_RENDERER") == nullptr) {
    g_debug("no GPU: drawing with Cairo, web pages without compositing");
    g_object_set_data(G_OBJECT(gdk_display_get_default()), "gsk-renderer",
                      const_cast<char*>("cairo"));
  }
  makeView(software);
  // The icon lives in the application's own prefix, which need not be on the theme's path. (Added
  // once the view's web process is on its way.)
  if (layout_) {
    const std::string icons = layout_->prefix + "/share/icons";
    gtk_icon_theme_add_search_path(gtk_icon_theme_get_for_display(gdk_display_get_default()),
                                   icons.c_str());
  }

  GtkWidget* window = gtk_application_window_new(application_);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), TRUE);
  gtk_window_set_child(GTK_WINDOW(window), view_->widget());
  leaveFullScreenOnEscape(GTK_WINDOW(window));
  presentMainWindow(window, menuBarHeight(gtk_application_get_menubar(application_)));
}

void GtkShell::openInDefaultBrowser(const std::string& address) {
  gtk_show_uri(window_, address.c_str(), GDK_CURRENT_TIME);
}

void GtkShell::toggleFullScreen() {
  if (window_ == nullptr) return;
  if (gtk_window_is_fullscreen(window_))
    gtk_window_unfullscreen(window_);
  else
    gtk_window_fullscreen(window_);
}

}  // namespace orvelle::gtk
