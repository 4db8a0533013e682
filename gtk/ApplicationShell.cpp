#include "gtk/ApplicationShell.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "glib/CallbackData.h"
#include "glib/GObjectPtr.h"
#include "glib/StartupTrace.h"

namespace orvelle::gtk {
namespace {

constexpr int kContentWidth = 1024;
constexpr int kContentHeight = 760;
constexpr int kMinimumWidth = 640;
constexpr int kMinimumHeight = 480;

void onFirstFramePainted(GdkFrameClock* clock, gpointer) {
  traceStartup("first frame painted");
  g_signal_handlers_disconnect_by_func(clock, reinterpret_cast<gpointer>(onFirstFramePainted),
                                       nullptr);
}

#if ORVELLE_GTK3
gboolean onWindowMapped(GtkWidget* window, GdkEvent*, gpointer) {
  traceStartup("window mapped");
  g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(onWindowMapped), nullptr);
  return FALSE;
}
#else
void onWindowMapped(GdkSurface* surface, GParamSpec*, gpointer) {
  if (!gdk_surface_get_mapped(surface)) return;
  traceStartup("window mapped");
  g_signal_handlers_disconnect_by_func(surface, reinterpret_cast<gpointer>(onWindowMapped),
                                       nullptr);
}
#endif

void onWindowRealized(GtkWidget* window, gpointer) {
  g_signal_connect(gtk_widget_get_frame_clock(window), "after-paint",
                   G_CALLBACK(onFirstFramePainted), nullptr);
#if !ORVELLE_GTK3
  g_signal_connect(gtk_native_get_surface(GTK_NATIVE(window)), "notify::mapped",
                   G_CALLBACK(onWindowMapped), nullptr);
#endif
}

// The window's first steps on the display: mapped (the display server has shown it) and its
// first frame painted.
void traceFirstFrame(GtkWidget* window) {
  g_signal_connect(window, "realize", G_CALLBACK(onWindowRealized), nullptr);
#if ORVELLE_GTK3
  g_signal_connect(window, "map-event", G_CALLBACK(onWindowMapped), nullptr);
#endif
}

void destroyWindow(GtkWidget* window) {
#if !ORVELLE_GTK3
  gtk_window_destroy(GTK_WINDOW(window));
#else
  gtk_widget_destroy(window);
#endif
}

// The JSON files a pairing is chosen from, whatever the case of the suffix.
GtkFileFilter* jsonFiles() {
  GtkFileFilter* json = gtk_file_filter_new();
  gtk_file_filter_set_name(json, "JSON");
  gtk_file_filter_add_mime_type(json, "application/json");
#if !ORVELLE_GTK3
  gtk_file_filter_add_suffix(json, "json");
#else
  gtk_file_filter_add_pattern(json, "*.[Jj][Ss][Oo][Nn]");
#endif
  return json;
}

// The dialog GTK has just shown, in this process, for a chooser on `parent`; none when the
// desktop's portal shows it in a process of its own. Each is found once: it is marked.
GtkWindow* shownChooserDialog(GtkWindow* parent) {
  constexpr const char* kFound = "orvelle-chooser-dialog";
  GtkWindow* found = nullptr;
  auto consider = [&](GtkWindow* window) {
    if (found == nullptr && GTK_IS_FILE_CHOOSER_DIALOG(window) &&
        gtk_window_get_transient_for(window) == parent &&
        g_object_get_data(G_OBJECT(window), kFound) == nullptr)
      found = window;
  };
#if !ORVELLE_GTK3
  GListModel* windows = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(windows); ++i) {
    g_autoptr(GtkWindow) window = GTK_WINDOW(g_list_model_get_item(windows, i));
    consider(window);
  }
#else
  g_autoptr(GList) windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) consider(GTK_WINDOW(w->data));
#endif
  if (found != nullptr) g_object_set_data(G_OBJECT(found), kFound, GINT_TO_POINTER(1));
  return found;
}

// The alert is named by its message: its title, which the desktop shows in window lists, and
// the name assistive technology announces it by (which GTK would otherwise leave empty, the
// message being a label inside it).
void nameAlert(GtkWidget* dialog, const std::string& message) {
  gtk_window_set_title(GTK_WINDOW(dialog), message.c_str());
#if !ORVELLE_GTK3
  gtk_accessible_update_property(GTK_ACCESSIBLE(dialog), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                 message.c_str(), -1);
#else
  atk_object_set_name(gtk_widget_get_accessible(dialog), message.c_str());
#endif
}

}  // namespace

ApplicationShell::ApplicationShell(GtkApplication* application, std::optional<InstallLayout> layout)
    : application_(application), layout_(std::move(layout)) {}

struct ApplicationShell::OpenPanel {
  ApplicationShell* shell = nullptr;
  GObjectPtr<GtkFileChooserNative> chooser;
  OpenPanelCompletion completion;
  SignalConnection response;
};

ApplicationShell::~ApplicationShell() {
  answerOpenPanels();
  // The application, its actions and the window may outlive the shell: no handler connected
  // here may run once it has gone.
  menus_.reset();
  drop_.reset();
  connections_.clear();
}

void ApplicationShell::setDelegates(ShellDelegates delegates) {
  delegates_ = std::move(delegates);
  for (auto [signal, handler] :
       {std::pair{"startup", G_CALLBACK(onStartup)}, std::pair{"activate", G_CALLBACK(onActivate)},
        std::pair{"shutdown", G_CALLBACK(onShutdown)},
        std::pair{"window-removed", G_CALLBACK(onWindowRemoved)}})
    connections_.push_back(connectSignal(application_, signal, handler, this));
}

void ApplicationShell::onStartup(GApplication*, gpointer data) {
  traceStartup("startup");
  refuseInteractiveDebugging();
  auto* self = static_cast<ApplicationShell*>(data);
  MenuCommands commands;
  commands.pairKit = [self] { self->delegates_.application->pairKit(); };
  commands.quit = [self] { self->terminate(); };
  commands.edit = [self](const char* command) {
    if (self->view_ != nullptr) self->view_->executeEditingCommand(command);
  };
  commands.toggleFullScreen = [self] { self->toggleFullScreen(); };
  commands.zoom = [self](ZoomChange change) {
    if (self->view_ != nullptr) self->view_->zoom(change);
  };
  self->menus_ = std::make_unique<ApplicationMenus>(self->application_, std::move(commands));
  // The application runs until it is asked to quit, not until its windows have gone: whether
  // closing the last one quits is the delegate's answer.
  g_application_hold(G_APPLICATION(self->application_));
}

// GTK's interactive inspector (Ctrl+Shift+I, Ctrl+Shift+D, on by the system's GTK settings)
// could change any widget's properties, the web view's settings included. The key binding is a
// signal of every GtkWindow: its handler, for every window of the application, does nothing.
void ApplicationShell::refuseInteractiveDebugging() {
  gpointer windowClass = g_type_class_ref(GTK_TYPE_WINDOW);  // the signal exists from here on
  g_signal_override_class_handler("enable-debugging", GTK_TYPE_WINDOW,
                                  G_CALLBACK(+[](GtkWindow*, gboolean) -> gboolean {
                                    g_debug("interactive debugging refused");
                                    return TRUE;
                                  }));
  g_type_class_unref(windowClass);
}

void ApplicationShell::onActivate(GApplication*, gpointer data) {
  auto* self = static_cast<ApplicationShell*>(data);
  // A later activation (another launch of the application) only brings the window back.
  if (self->launched_) {
    if (self->window_ != nullptr) gtk_window_present(self->window_);
    return;
  }
  self->launched_ = true;
  traceStartup("activated");
  self->delegates_.application->applicationDidFinishLaunching();
  traceStartup("launching finished");
}

void ApplicationShell::onShutdown(GApplication*, gpointer data) {
  auto* self = static_cast<ApplicationShell*>(data);
  self->quitting_ = true;
  // A page's file request still gets its one answer when the application quits with the
  // chooser up.
  self->answerOpenPanels();
  self->delegates_.application->applicationWillTerminate();
  g_application_release(G_APPLICATION(self->application_));
}

void ApplicationShell::onWindowRemoved(GtkApplication* application, GtkWindow*, gpointer data) {
  auto* self = static_cast<ApplicationShell*>(data);
  if (self->quitting_ || gtk_application_get_windows(application) != nullptr) return;
  if (self->delegates_.application->applicationShouldTerminateAfterLastWindowClosed())
    self->terminate();
}

void ApplicationShell::makeView(bool drawsInSoftware) {
  view_ = std::make_unique<webkit::WebKitViewAdapter>(
      delegates_.view, layout_ ? layout_->extensionDirectory : std::string(), drawsInSoftware);
}

void ApplicationShell::presentMainWindow(GtkWidget* window, int menuBarHeight) {
  window_ = GTK_WINDOW(window);
  gtk_window_set_title(window_, "Orvelle");
  gtk_window_set_icon_name(window_, ORVELLE_APP_ID);
  gtk_window_set_default_size(window_, kContentWidth, kContentHeight + menuBarHeight);
  gtk_widget_set_size_request(window, kMinimumWidth, kMinimumHeight);
  // Closing the only window may end the application (see onWindowRemoved); the window is never
  // rebuilt.
  connections_.push_back(connectSignal(window, "destroy",
                                       G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                         static_cast<ApplicationShell*>(data)->window_ = nullptr;
                                       }),
                                       this));
  drop_ = acceptFileDrops(window_, view_->widget(), *delegates_.drops);
  traceFirstFrame(window);
  traceStartup("window created");
  gtk_window_present(window_);
  traceStartup("window presented");
  gtk_widget_grab_focus(view_->widget());
}

std::optional<std::string> ApplicationShell::resourceDirectory() {
  if (!layout_) return std::nullopt;
  return existingDirectory(layout_->resourceDirectory);
}

// Any window of the application counts here, whereas isKey asks about the main window alone.
bool ApplicationShell::isActive() {
  for (GList* w = gtk_application_get_windows(application_); w != nullptr; w = w->next) {
    if (gtk_window_is_active(GTK_WINDOW(w->data))) return true;
  }
  return false;
}

bool ApplicationShell::isKey() { return window_ != nullptr && gtk_window_is_active(window_); }

void ApplicationShell::showAlert(const std::string& message, const std::string& informative,
                                 const char* action, bool holdsApplication,
                                 std::function<void(bool chosen)> answered) {
  GtkDialogFlags flags = GTK_DIALOG_MODAL;
  if (!holdsApplication)
    flags = static_cast<GtkDialogFlags>(flags | GTK_DIALOG_DESTROY_WITH_PARENT);
  GtkWidget* dialog = gtk_message_dialog_new(window_, flags, GTK_MESSAGE_OTHER,
                                             action != nullptr ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK,
                                             "%s", message.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", informative.c_str());
  const int choice = action != nullptr ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_OK;
  if (action != nullptr) gtk_dialog_add_button(GTK_DIALOG(dialog), action, choice);
  // Return closes it, as its one button would.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), choice);
  if (!holdsApplication) {
    // A modal window holds every window of its group: alone in a group of its own, it holds
    // only the way to the window it is in front of, and the main window's menus stay usable.
    g_autoptr(GtkWindowGroup) group = gtk_window_group_new();
    gtk_window_group_add_window(group, GTK_WINDOW(dialog));
    // The application's shortcuts (Quit among them) work while it has the focus too.
    gtk_window_set_application(GTK_WINDOW(dialog), application_);
  }
  nameAlert(dialog, message);
  struct Answer {
    int choice;
    std::function<void(bool)> answered;
  };
  // The handler goes with the dialog, which the answer destroys.
  using AnswerData = CallbackData<Answer>;
  g_signal_connect_data(dialog, "response",
                        G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer data) {
                          // The handler and its data outlive the dialog until this emission ends.
                          const Answer& answer = AnswerData::of(data);
                          destroyWindow(GTK_WIDGET(dialog));
                          if (answer.answered) answer.answered(response == answer.choice);
                        }),
                        AnswerData::make(Answer{choice, std::move(answered)}),
                        AnswerData::destroyClosure, G_CONNECT_DEFAULT);
  gtk_window_present(GTK_WINDOW(dialog));
}

void ApplicationShell::runModalAlert(const std::string& message, const std::string& informative,
                                     std::function<void()> dismissed) {
  showAlert(message, informative, nullptr, true, [dismissed = std::move(dismissed)](bool) {
    if (dismissed) dismissed();
  });
}

void ApplicationShell::beginAlertSheet(const std::string& message, const std::string& informative) {
  showAlert(message, informative, nullptr, false, nullptr);
}

void ApplicationShell::beginActionSheet(const std::string& message, const std::string& informative,
                                        const std::string& action,
                                        std::function<void(bool chosen)> answered) {
  showAlert(message, informative, action.c_str(), false, std::move(answered));
}

// Quitting ends the main loop without asking the windows. The shutdown signal follows, and through
// it the delegate's applicationWillTerminate.
void ApplicationShell::terminate() { g_application_quit(G_APPLICATION(application_)); }

void ApplicationShell::beginOpenPanel(const OpenPanelOptions& options,
                                      OpenPanelCompletion completion) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      options.title.c_str(), window_, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
  if (options.jsonFilesOnly) {
    // GTK 3's filter is created floating, GTK 4's is not: sunk, it is owned here either way,
    // and the chooser holds a reference of its own.
    g_autoptr(GtkFileFilter) json = GTK_FILE_FILTER(g_object_ref_sink(jsonFiles()));
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), json);
  }
  auto panel = std::make_unique<OpenPanel>();
  panel->shell = this;
  panel->chooser.reset(chooser);
  panel->completion = std::move(completion);
  panel->response = connectSignal(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
        std::optional<std::vector<std::string>> paths;
        if (response == GTK_RESPONSE_ACCEPT) {
          g_autoptr(GFile) file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
          g_autofree char* path = file != nullptr ? g_file_get_path(file) : nullptr;
          if (path != nullptr) paths = std::vector<std::string>{path};
        }
        auto* panel = static_cast<OpenPanel*>(data);
        panel->shell->finishOpenPanel(panel, std::move(paths));
      }),
      panel.get());
  openPanels_.push_back(std::move(panel));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  if (GtkWindow* dialog = shownChooserDialog(window_)) takeQuitKey(dialog);
}

void ApplicationShell::finishOpenPanel(OpenPanel* done,
                                       std::optional<std::vector<std::string>> paths) {
  const auto found = std::find_if(openPanels_.begin(), openPanels_.end(),
                                  [done](const auto& panel) { return panel.get() == done; });
  if (found == openPanels_.end()) return;
  const std::unique_ptr<OpenPanel> panel = std::move(*found);
  openPanels_.erase(found);
  panel->response.disconnect();
  gtk_native_dialog_hide(GTK_NATIVE_DIALOG(panel->chooser.get()));
  panel->completion(std::move(paths));
}

void ApplicationShell::answerOpenPanels() {
  while (!openPanels_.empty()) finishOpenPanel(openPanels_.back().get(), std::nullopt);
}

void ApplicationShell::takeQuitKey(GtkWindow* dialog) {
  g_auto(GStrv) accelerators = gtk_application_get_accels_for_action(application_, "app.quit");
#if !ORVELLE_GTK3
  GtkEventController* keys = gtk_shortcut_controller_new();
  for (char** accelerator = accelerators; *accelerator != nullptr; ++accelerator) {
    GtkShortcutTrigger* trigger = gtk_shortcut_trigger_parse_string(*accelerator);
    if (trigger == nullptr) continue;
    GtkShortcutAction* quit = gtk_callback_action_new(
        [](GtkWidget*, GVariant*, gpointer application) -> gboolean {
          g_action_group_activate_action(G_ACTION_GROUP(application), "quit", nullptr);
          return TRUE;
        },
        application_, nullptr);
    gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(keys),
                                         gtk_shortcut_new(trigger, quit));
  }
  gtk_widget_add_controller(GTK_WIDGET(dialog), keys);  // the dialog owns it
#else
  g_autoptr(GtkAccelGroup) keys = gtk_accel_group_new();
  for (char** accelerator = accelerators; *accelerator != nullptr; ++accelerator) {
    guint key = 0;
    GdkModifierType modifiers = static_cast<GdkModifierType>(0);
    gtk_accelerator_parse(*accelerator, &key, &modifiers);
    if (key == 0) continue;
    GClosure* quit = g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType,
                                                   gpointer application) -> gboolean {
                                      g_action_group_activate_action(G_ACTION_GROUP(application),
                                                                     "quit", nullptr);
                                      return TRUE;
                                    }),
                                    application_, nullptr);
    gtk_accel_group_connect(keys, key, modifiers, static_cast<GtkAccelFlags>(0), quit);
  }
  gtk_window_add_accel_group(dialog, keys);  // the dialog holds its own reference
#endif
}

}  // namespace orvelle::gtk
