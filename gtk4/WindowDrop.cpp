// The main window's drop target on GTK 4. A drag is judged by the files it carries, so their
// list is loaded while the drag moves over the window; the answer (copy, or nothing) is what the
// user sees on the pointer, and an accepted drag also frames the view in the theme's selection
// colour. (GTK's own highlight is a background the page covers.)
#include "gtk/WindowDrop.h"

#include <string>
#include <utility>
#include <vector>

#include "glib/GObjectPtr.h"
#include "glib/SignalConnection.h"

namespace orvelle::gtk {
namespace {

std::vector<std::string> pathsIn(const GValue* value) {
  std::vector<std::string> paths;
  if (value == nullptr || !G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) return paths;
  for (auto* item = static_cast<GSList*>(g_value_get_boxed(value)); item != nullptr;
       item = item->next)
    paths.push_back(localPath(G_FILE(item->data)));
  return paths;
}

// WebKit's own drop target on the view would hand the drag to the page. Left in place, it would
// still be told of a drag entering the view whatever its propagation phase: it goes. (WebKit
// keeps no reference to it; the view owned it alone.)
void refuseDropsOn(GtkWidget* view) {
  std::vector<GtkEventController*> targets;
  g_autoptr(GListModel) controllers = gtk_widget_observe_controllers(view);
  for (guint i = 0; i < g_list_model_get_n_items(controllers); ++i) {
    g_autoptr(GObject) controller = G_OBJECT(g_list_model_get_item(controllers, i));
    if (GTK_IS_DROP_TARGET_ASYNC(controller) || GTK_IS_DROP_TARGET(controller))
      targets.push_back(GTK_EVENT_CONTROLLER(controller));
  }
  for (GtkEventController* target : targets) gtk_widget_remove_controller(view, target);
}

constexpr const char* kFramed = "orvelle-drop-target";

// The frame: an outline, which GTK draws over what the view itself draws.
void addFrameStyle(GtkWidget* view) {
  g_autoptr(GtkCssProvider) style = gtk_css_provider_new();
  const std::string css = std::string(".") + kFramed +
                          " { outline: 3px solid @theme_selected_bg_color; outline-offset: -3px; }";
// GTK 4.12 has the text loaded as a string and deprecates loading it as data.
#if GTK_CHECK_VERSION(4, 12, 0)
  gtk_css_provider_load_from_string(style, css.c_str());
#else
  gtk_css_provider_load_from_data(style, css.c_str(), -1);
#endif
  gtk_style_context_add_provider_for_display(gtk_widget_get_display(view),
                                             GTK_STYLE_PROVIDER(style),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

class Gtk4WindowDrop final : public WindowDrop {
 public:
  Gtk4WindowDrop(GtkWindow* window, GtkWidget* view, FileDropHandler& handler)
      : window_(window),
        view_(view),
        handler_(handler),
        dropped_(handler),
        target_(gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY)) {
    refuseDropsOn(view);
    addFrameStyle(view);
    GtkDropTarget* target = target_.get();
    gtk_drop_target_set_preload(target, TRUE);
    connections_.push_back(connectSignal(target, "enter", G_CALLBACK(onHover), this));
    connections_.push_back(connectSignal(target, "motion", G_CALLBACK(onHover), this));
    connections_.push_back(connectSignal(target, "notify::value", G_CALLBACK(onLoaded), this));
    connections_.push_back(connectSignal(target, "leave", G_CALLBACK(+[](gpointer data) {
                                           static_cast<Gtk4WindowDrop*>(data)->frame(false);
                                         }),
                                         this, G_CONNECT_SWAPPED));
    connections_.push_back(connectSignal(target, "drop", G_CALLBACK(onDrop), this));
    // The window takes a reference of its own, and keeps the target as long as it lives.
    gtk_widget_add_controller(GTK_WIDGET(window), GTK_EVENT_CONTROLLER(g_object_ref(target)));
  }

  Gtk4WindowDrop(const Gtk4WindowDrop&) = delete;
  Gtk4WindowDrop& operator=(const Gtk4WindowDrop&) = delete;

 private:
  // Copy when the files are known and taken; nothing while they are still loading. The frame
  // shows the answer.
  GdkDragAction verdict() {
    const GValue* value = gtk_drop_target_get_value(target_.get());
    const bool accepted =
        value != nullptr && !dialogHolds(window_) && handler_.acceptsDrop(pathsIn(value));
    frame(accepted);
    return accepted ? GDK_ACTION_COPY : static_cast<GdkDragAction>(0);
  }

  void frame(bool on) {
    if (on)
      gtk_widget_add_css_class(view_, kFramed);
    else
      gtk_widget_remove_css_class(view_, kFramed);
  }

  static GdkDragAction onHover(GtkDropTarget*, double, double, gpointer data) {
    return static_cast<Gtk4WindowDrop*>(data)->verdict();
  }

  // The files arrived between two moves of the pointer: the answer goes out at once.
  static void onLoaded(GtkDropTarget* target, GParamSpec*, gpointer data) {
    auto* self = static_cast<Gtk4WindowDrop*>(data);
    GdkDrop* drop = gtk_drop_target_get_current_drop(target);
    if (drop == nullptr || gtk_drop_target_get_value(target) == nullptr) return;
    const GdkDragAction action = self->verdict();
    gdk_drop_status(drop, action, action);
  }

  static gboolean onDrop(GtkDropTarget*, const GValue* value, double, double, gpointer data) {
    auto* self = static_cast<Gtk4WindowDrop*>(data);
    self->frame(false);
    std::vector<std::string> paths = pathsIn(value);
    if (dialogHolds(self->window_) || !self->handler_.acceptsDrop(paths) ||
        self->dropped_.waiting())
      return FALSE;
    // The files are taken once the drop has ended, away from the drop's own handling.
    self->dropped_.handOver(std::move(paths));
    return TRUE;
  }

  GtkWindow* window_;  // holds target_ too; the reference kept here may outlive it
  GtkWidget* view_;    // inside window_
  FileDropHandler& handler_;
  DroppedFiles dropped_;
  GObjectPtr<GtkDropTarget> target_;
  // On target_, looking at all of the above.
  std::vector<SignalConnection> connections_;
};

}  // namespace

std::unique_ptr<WindowDrop> acceptFileDrops(GtkWindow* window, GtkWidget* view,
                                            FileDropHandler& handler) {
  return std::make_unique<Gtk4WindowDrop>(window, view, handler);
}

}  // namespace orvelle::gtk
