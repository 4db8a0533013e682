// The main window's drop target on GTK 3. A drag is judged by the files it carries, so their
// list is asked for while the drag first moves over the window; the answer (copy, or nothing)
// is what the user sees on the pointer, and an accepted drag also frames the view in the theme's
// selection colour. (GTK's own highlight is a background the page covers.)
#include "gtk/WindowDrop.h"

#include <string>
#include <utility>
#include <vector>

#include "glib/GObjectPtr.h"
#include "glib/SignalConnection.h"

namespace orvelle::gtk {
namespace {

constexpr double kFrameWidth = 3;

std::vector<std::string> pathsIn(GtkSelectionData* data) {
  std::vector<std::string> paths;
  g_auto(GStrv) uris = gtk_selection_data_get_uris(data);
  for (char** uri = uris; uri != nullptr && *uri != nullptr; ++uri) {
    g_autoptr(GFile) file = g_file_new_for_uri(*uri);
    paths.push_back(localPath(file));
  }
  return paths;
}

class Gtk3WindowDrop final : public WindowDrop {
 public:
  Gtk3WindowDrop(GtkWindow* window, GtkWidget* view, FileDropHandler& handler)
      : window_(GTK_WIDGET(g_object_ref(window))),
        view_(GTK_WIDGET(g_object_ref(view))),
        handler_(handler),
        dropped_(handler) {
    // WebKit's own drop target on the view would hand the drag to the page.
    gtk_drag_dest_unset(view_.get());
    static const GtkTargetEntry uriList{const_cast<char*>("text/uri-list"), 0, 0};
    gtk_drag_dest_set(window_.get(), static_cast<GtkDestDefaults>(0), &uriList, 1, GDK_ACTION_COPY);
    connections_.push_back(connectSignal(window_.get(), "drag-motion", G_CALLBACK(onMotion), this));
    connections_.push_back(connectSignal(window_.get(), "drag-leave", G_CALLBACK(onLeave), this));
    connections_.push_back(connectSignal(window_.get(), "drag-drop", G_CALLBACK(onDrop), this));
    connections_.push_back(
        connectSignal(window_.get(), "drag-data-received", G_CALLBACK(onData), this));
    connections_.push_back(
        connectSignal(view_.get(), "draw", G_CALLBACK(onDraw), this, G_CONNECT_AFTER));
  }

  ~Gtk3WindowDrop() override {
    connections_.clear();  // before what the handlers look at
    forget();
  }

  Gtk3WindowDrop(const Gtk3WindowDrop&) = delete;
  Gtk3WindowDrop& operator=(const Gtk3WindowDrop&) = delete;

 private:
  // The drag this target knows of, and what it has learnt of its files so far.
  void follow(GdkDragContext* drag) {
    if (drag == drag_.get()) return;
    forget();
    drag_.reset(GDK_DRAG_CONTEXT(g_object_ref(drag)));
  }

  void forget() {
    highlight(false);
    drag_.reset();
    asked_ = false;
    known_ = false;
    paths_.clear();
  }

  bool accepts(GdkDragContext* drag) {
    return known_ && (gdk_drag_context_get_actions(drag) & GDK_ACTION_COPY) != 0 &&
           !dialogHolds(GTK_WINDOW(window_.get())) && handler_.acceptsDrop(paths_);
  }

  void answer(GdkDragContext* drag, guint time) {
    const bool accepted = accepts(drag);
    gdk_drag_status(drag, accepted ? GDK_ACTION_COPY : static_cast<GdkDragAction>(0), time);
    highlight(accepted);
  }

  void highlight(bool on) {
    if (on == highlighted_) return;
    highlighted_ = on;
    gtk_widget_queue_draw(view_.get());
  }

  static gboolean onDraw(GtkWidget* view, cairo_t* cr, gpointer data) {
    if (!static_cast<Gtk3WindowDrop*>(data)->highlighted_) return FALSE;
    GdkRGBA colour{0.21, 0.52, 0.89, 1.0};
    gtk_style_context_lookup_color(gtk_widget_get_style_context(view), "theme_selected_bg_color",
                                   &colour);
    gdk_cairo_set_source_rgba(cr, &colour);
    cairo_set_line_width(cr, 2 * kFrameWidth);
    cairo_rectangle(cr, 0, 0, gtk_widget_get_allocated_width(view),
                    gtk_widget_get_allocated_height(view));
    cairo_stroke(cr);
    return FALSE;
  }

  static gboolean onMotion(GtkWidget* window, GdkDragContext* drag, int, int, guint time,
                           gpointer data) {
    auto* self = static_cast<Gtk3WindowDrop*>(data);
    self->follow(drag);
    const GdkAtom target = gtk_drag_dest_find_target(window, drag, nullptr);
    if (target == GDK_NONE) {
      gdk_drag_status(drag, static_cast<GdkDragAction>(0), time);
      return TRUE;
    }
    if (!self->known_ && !self->asked_) {
      self->asked_ = true;
      gtk_drag_get_data(window, drag, target, time);  // answered in onData
    }
    self->answer(drag, time);
    return TRUE;
  }

  // Also sent just before a drop: what was learnt of the drag stays until the next one.
  static void onLeave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    static_cast<Gtk3WindowDrop*>(data)->highlight(false);
  }

  static void onData(GtkWidget*, GdkDragContext* drag, int, int, GtkSelectionData* selection, guint,
                     guint time, gpointer data) {
    auto* self = static_cast<Gtk3WindowDrop*>(data);
    if (drag != self->drag_.get()) return;
    self->known_ = true;
    self->paths_ = pathsIn(selection);
    self->answer(drag, time);
  }

  static gboolean onDrop(GtkWidget*, GdkDragContext* drag, int, int, guint time, gpointer data) {
    auto* self = static_cast<Gtk3WindowDrop*>(data);
    // One drop at a time: one let go before the last was dealt with is refused.
    const bool accepted =
        drag == self->drag_.get() && !self->dropped_.waiting() && self->accepts(drag);
    std::vector<std::string> paths = std::move(self->paths_);
    self->forget();
    gtk_drag_finish(drag, accepted, FALSE, time);
    // The files are taken once the drag has ended, away from the drag's own handling.
    if (accepted) self->dropped_.handOver(std::move(paths));
    return TRUE;
  }

  GObjectPtr<GtkWidget> window_;
  GObjectPtr<GtkWidget> view_;
  FileDropHandler& handler_;
  GObjectPtr<GdkDragContext> drag_;
  bool asked_ = false;
  bool known_ = false;
  bool highlighted_ = false;
  std::vector<std::string> paths_;
  DroppedFiles dropped_;
  // On window_ and view_, looking at all of the above.
  std::vector<SignalConnection> connections_;
};

}  // namespace

std::unique_ptr<WindowDrop> acceptFileDrops(GtkWindow* window, GtkWidget* view,
                                            FileDropHandler& handler) {
  return std::make_unique<Gtk3WindowDrop>(window, view, handler);
}

}  // namespace orvelle::gtk
