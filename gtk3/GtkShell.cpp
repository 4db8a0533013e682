#include "gtk/GtkShell.h"

#include <utility>

#include "gtk/Rendering.h"

namespace orvelle::gtk {
namespace {

// The height the menu bar takes above the web view, so that the view itself gets the content
// size.
int menuBarHeight(GMenuModel* menubar) {
  if (menubar == nullptr) return 0;
  // Taken out of its floating state: no container will hold it.
  g_autoptr(GtkWidget) bar = GTK_WIDGET(g_object_ref_sink(gtk_menu_bar_new_from_model(menubar)));
  gtk_widget_show_all(bar);  // its items take room only when shown
  int natural = 0;
  gtk_widget_get_preferred_height(bar, nullptr, &natural);
  gtk_widget_destroy(bar);  // lets go of its items and the model; the reference goes after
  return natural;
}

bool isFullScreen(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  return surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

// Full screen is left with Escape, as a keyboard user expects, whatever the page does with the
// key: the window sees the key before the view does, and takes it only while full screen.
gboolean onKeyPress(GtkWidget* window, GdkEventKey* event, gpointer) {
  if (event->keyval != GDK_KEY_Escape ||
      (event->state & gtk_accelerator_get_default_mod_mask()) != 0 ||
      !isFullScreen(GTK_WINDOW(window)))
    return FALSE;
  gtk_window_unfullscreen(GTK_WINDOW(window));
  return TRUE;
}

}  // namespace

// GTK 3 names the menus, their items and the dialogs, and gives the focus back to the view when
// a menu closes, on its own.
struct GtkShell::Accessibility {};

GtkShell::GtkShell(GtkApplication* application, std::optional<InstallLayout> layout)
    : ApplicationShell(application, std::move(layout)) {}

GtkShell::~GtkShell() = default;

void GtkShell::showMainWindow() {
  makeView(drawsInSoftware());
  // The icon lives in the application's own prefix, which need not be on the theme's path. (Added
  // once the view's web process is on its way.)
  if (layout_) {
    const std::string icons = layout_->prefix + "/share/icons";
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons.c_str());
  }

  GtkWidget* window = gtk_application_window_new(application_);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), TRUE);
  gtk_container_add(GTK_CONTAINER(window), view_->widget());
  gtk_widget_show(view_->widget());
  // The window's own handler for its whole life: it carries no data to outlive.
  g_signal_connect(window, "key-press-event", G_CALLBACK(onKeyPress), nullptr);
  presentMainWindow(window, menuBarHeight(gtk_application_get_menubar(application_)));
}

void GtkShell::openInDefaultBrowser(const std::string& address) {
  g_autoptr(GError) error = nullptr;
  if (!gtk_show_uri_on_window(window_, address.c_str(), GDK_CURRENT_TIME, &error))
    g_warning("could not open %s: %s", address.c_str(), error->message);
}

void GtkShell::toggleFullScreen() {
  if (window_ == nullptr) return;
  if (isFullScreen(window_))
    gtk_window_unfullscreen(window_);
  else
    gtk_window_fullscreen(window_);
}

}  // namespace orvelle::gtk
