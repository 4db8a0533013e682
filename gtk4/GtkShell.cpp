#include "gtk/GtkShell.h"

#include <string>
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

// Escape with no modifier, seen on `widget` before its children get it: `handle` takes it (true)
// or lets it go on (false).
void onEscape(GtkWidget* widget, bool (*handle)(GtkWidget* widget)) {
  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  // The controller's own handler for its whole life: its data is a function, not an object.
  g_signal_connect(
      keys, "key-pressed",
      G_CALLBACK(+[](GtkEventControllerKey* controller, guint keyval, guint, GdkModifierType state,
                     gpointer handle) -> gboolean {
        if (keyval != GDK_KEY_Escape || (state & gtk_accelerator_get_default_mod_mask()) != 0)
          return FALSE;
        GtkWidget* widget = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(controller));
        return reinterpret_cast<bool (*)(GtkWidget*)>(handle)(widget) ? TRUE : FALSE;
      }),
      reinterpret_cast<gpointer>(handle));
  gtk_widget_add_controller(widget, keys);  // the widget owns it
}

// Full screen is left with Escape, as a keyboard user expects, whatever the page does with the
// key: seen before the view gets it, and only while the window is full screen.
void leaveFullScreenOnEscape(GtkWindow* window) {
  onEscape(GTK_WIDGET(window), [](GtkWidget* widget) {
    if (!gtk_window_is_fullscreen(GTK_WINDOW(widget))) return false;
    gtk_window_unfullscreen(GTK_WINDOW(widget));
    return true;
  });
}

// A menu label as it is read: its mnemonic marks left out ("_Back" is "Back", "__" is "_").
std::string withoutMnemonic(const char* text) {
  std::string read;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == '_') {
      if (c[1] != '_') continue;
      ++c;
    }
    read += *c;
  }
  return read;
}

bool isMenuItem(GtkWidget* widget) {
  switch (gtk_accessible_get_accessible_role(GTK_ACCESSIBLE(widget))) {
    case GTK_ACCESSIBLE_ROLE_MENU_ITEM:
    case GTK_ACCESSIBLE_ROLE_MENU_ITEM_CHECKBOX:
    case GTK_ACCESSIBLE_ROLE_MENU_ITEM_RADIO:
      return true;
    default:
      return false;
  }
}

// Each item of a menu built from a menu model is named by its label. The item's own name is
// taken from its label widget, which some GTK versions read as empty.
void nameMenuItems(GtkWidget* widget) {
  if (isMenuItem(widget)) {
    GParamSpec* text = g_object_class_find_property(G_OBJECT_GET_CLASS(widget), "text");
    if (text != nullptr && G_PARAM_SPEC_VALUE_TYPE(text) == G_TYPE_STRING) {
      g_autofree char* label = nullptr;
      g_object_get(widget, "text", &label, nullptr);
      if (label != nullptr && *label != '\0') {
        gtk_accessible_reset_relation(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_RELATION_LABELLED_BY);
        gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                       withoutMnemonic(label).c_str(), -1);
      }
    }
  }
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr;
       child = gtk_widget_get_next_sibling(child))
    nameMenuItems(child);
}

// A menu of the menu bar is named as its title in the bar reads; any other (the page's context
// menu) is the context menu.
void nameMenu(GtkWidget* menu) {
  std::string name = "Context menu";
  GtkWidget* item = gtk_widget_get_parent(menu);
  GtkWidget* bar = item != nullptr ? gtk_widget_get_parent(item) : nullptr;
  if (bar != nullptr && GTK_IS_POPOVER_MENU_BAR(bar)) {
    for (GtkWidget* child = gtk_widget_get_first_child(item); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
      if (GTK_IS_LABEL(child)) name = withoutMnemonic(gtk_label_get_label(GTK_LABEL(child)));
    }
  }
  gtk_accessible_update_property(GTK_ACCESSIBLE(menu), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(),
                                 -1);
  nameMenuItems(menu);
}

// GTK 4.24 has F10 put the focus on the menu bar's first title without opening its menu, and
// Escape there leaves it on the bar. Escape on the bar itself, no menu open, gives the focus back
// to the window's content (the web view); inside an open menu it is the menu's, which closes.
void returnFocusOnEscape(GtkWidget* bar) {
  onEscape(bar, [](GtkWidget* bar) {
    GtkRoot* root = gtk_widget_get_root(bar);
    if (root == nullptr || !GTK_IS_WINDOW(root)) return false;
    GtkWidget* focus = gtk_root_get_focus(root);
    for (GtkWidget* w = focus; w != nullptr; w = gtk_widget_get_parent(w)) {
      if (GTK_IS_POPOVER(w)) return false;  // in an open menu
    }
    GtkWidget* content = gtk_window_get_child(GTK_WINDOW(root));
    if (content == nullptr || focus == nullptr || !gtk_widget_is_ancestor(focus, bar)) return false;
    gtk_widget_grab_focus(content);
    return true;
  });
}

// GTK up to 4.8 reads an unnamed menu bar by its class name.
void setUpMenuBar(GtkWidget* widget) {
  if (GTK_IS_POPOVER_MENU_BAR(widget)) {
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   "Menu bar", -1);
    returnFocusOnEscape(widget);
    return;
  }
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr;
       child = gtk_widget_get_next_sibling(child))
    setUpMenuBar(child);
}

// A signal's id, its class made first if need be (a signal exists once its class does).
guint signalOf(const char* name, GType type) {
  g_autoptr(GTypeClass) typeClass = static_cast<GTypeClass*>(g_type_class_ref(type));
  return g_signal_lookup(name, type);
}

// A hook on every emission of one signal, whatever the instance, removed when the handle goes.
class EmissionHook {
 public:
  EmissionHook(guint signal, GSignalEmissionHook hook, gpointer data)
      : signal_(signal), id_(g_signal_add_emission_hook(signal, 0, hook, data, nullptr)) {}
  ~EmissionHook() { g_signal_remove_emission_hook(signal_, id_); }
  EmissionHook(const EmissionHook&) = delete;
  EmissionHook& operator=(const EmissionHook&) = delete;

 private:
  guint signal_;
  gulong id_;
};

GtkWidget* hookedWidget(const GValue* params) { return GTK_WIDGET(g_value_get_object(&params[0])); }

}  // namespace

// GTK 4 builds the menus of the menu bar and the page's context menu from menu models, and reads
// them with too little: the bar and its menus by their class names (up to 4.8), the items without
// names (4.18). And when one of them closes, the focus stays on the menu bar instead of going
// back to where it was. Every popover menu of the application is named as it is realized and as
// it is shown, before it takes the focus; when one closes and no other has opened in its place,
// the web view gets the focus back.
struct GtkShell::Accessibility {
  explicit Accessibility(GtkShell* shell) : shell(shell) {}
  // The hooks go after the idle, which emits none of their signals as it goes.
  ~Accessibility() {
    if (focusIdle != 0) g_source_remove(focusIdle);
  }
  Accessibility(const Accessibility&) = delete;
  Accessibility& operator=(const Accessibility&) = delete;

  static gboolean onShown(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
    GtkWidget* widget = hookedWidget(params);
    if (GTK_IS_POPOVER_MENU(widget)) nameMenu(widget);
    return TRUE;  // stays for every later emission
  }

  static gboolean onClosed(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
    auto* self = static_cast<Accessibility*>(data);
    GtkWindow* window = self->shell->window_;
    if (window != nullptr && gtk_widget_get_root(hookedWidget(params)) == GTK_ROOT(window) &&
        self->focusIdle == 0) {
      // Where the focus goes is settled once the menu has gone, and any next one has opened.
      self->focusIdle = g_idle_add(
          [](gpointer data) -> gboolean {
            auto* self = static_cast<Accessibility*>(data);
            self->focusIdle = 0;
            self->focusViewUnlessInMenu();
            return G_SOURCE_REMOVE;
          },
          self);
    }
    return TRUE;
  }

  void focusViewUnlessInMenu() {
    GtkWindow* window = shell->window_;
    if (window == nullptr || shell->view_ == nullptr) return;
    GtkWidget* view = shell->view_->widget();
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
    if (focus == view) return;
    for (GtkWidget* w = focus; w != nullptr; w = gtk_widget_get_parent(w)) {
      if (GTK_IS_POPOVER(w)) {
        if (gtk_widget_get_mapped(w)) return;  // another menu is open
        break;                                 // left behind in a menu that has gone
      }
    }
    // The view itself, not a widget of its own inside it (the context menu leaves the focus on
    // one that reads as an empty text field), so that the page is what is read.
    gtk_widget_grab_focus(view);
  }

  GtkShell* shell;
  guint focusIdle = 0;
  // Looking at all of the above, which they go before.
  EmissionHook realized{signalOf("realize", GTK_TYPE_WIDGET), onShown, this};
  EmissionHook mapped{signalOf("map", GTK_TYPE_WIDGET), onShown, this};
  EmissionHook closed{signalOf("closed", GTK_TYPE_POPOVER), onClosed, this};
};

GtkShell::GtkShell(GtkApplication* application, std::optional<InstallLayout> layout)
    : ApplicationShell(application, std::move(layout)) {}

// The hooks go before the window and the view they look at.
GtkShell::~GtkShell() { accessibility_.reset(); }

void GtkShell::showMainWindow() {
  const bool software = drawsInSoftware();
  // GTK looks for a renderer named on the display (the hook its inspector uses) before it reads
  // GSK_RENDERER; whoever sets that variable keeps their choice.
  if (software && g_getenv("GSK_RENDERER") == nullptr) {
    g_debug("no GPU: drawing with Cairo, web pages without compositing");
    g_object_set_data(G_OBJECT(gdk_display_get_default()), "gsk-renderer",
                      const_cast<char*>("cairo"));
  }
  accessibility_ = std::make_unique<Accessibility>(this);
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
  setUpMenuBar(window);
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
