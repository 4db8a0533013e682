#include "gtk/ApplicationShell.h"

#include <utility>
#include <vector>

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

void traceFirstFrame(GtkWidget* window) {
  g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                     g_signal_connect(gtk_widget_get_frame_clock(widget), "after-paint",
                                      G_CALLBACK(onFirstFramePainted), nullptr);
                   }),
                   nullptr);
}

void destroyWindow(GtkWidget* window) {
#if GTK_CHECK_VERSION(4, 0, 0)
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
#if GTK_CHECK_VERSION(4, 0, 0)
  gtk_file_filter_add_suffix(json, "json");
#else
  gtk_file_filter_add_pattern(json, "*.[Jj][Ss][Oo][Nn]");
#endif
  return json;
}

// The alert is named by its message: its title, which the desktop shows in window lists, and
// the name assistive technology announces it by (which GTK would otherwise leave empty, the
// message being a label inside it).
void nameAlert(GtkWidget* dialog, const std::string& message) {
  gtk_window_set_title(GTK_WINDOW(dialog), message.c_str());
#if GTK_CHECK_VERSION(4, 0, 0)
  gtk_accessible_update_property(GTK_ACCESSIBLE(dialog), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                 message.c_str(), -1);
#else
  atk_object_set_name(gtk_widget_get_accessible(dialog), message.c_str());
#endif
}

}  // namespace

ApplicationShell::ApplicationShell(GtkApplication* application, std::optional<InstallLayout> layout)
    : application_(application), layout_(std::move(layout)) {}

ApplicationShell::~ApplicationShell() {
  // The application, its actions and the window may outlive the shell: every handler connected
  // here has the shell as its data, and none may run once it has gone.
  menus_.reset();
  if (window_ != nullptr) g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(application_, this);
}

void ApplicationShell::setDelegate(std::shared_ptr<KitWindow> delegate) {
  delegate_ = std::move(delegate);
  g_signal_connect(application_, "startup", G_CALLBACK(onStartup), this);
  g_signal_connect(application_, "activate", G_CALLBACK(onActivate), this);
  g_signal_connect(application_, "shutdown", G_CALLBACK(onShutdown), this);
}

void ApplicationShell::onStartup(GApplication*, gpointer data) {
  traceStartup("startup");
  refuseInteractiveDebugging();
  auto* self = static_cast<ApplicationShell*>(data);
  MenuCommands commands;
  commands.pairKit = [self] { self->delegate_->pairKit(); };
  commands.quit = [self] { self->terminate(); };
  commands.edit = [self](const char* command) {
    if (self->view_ != nullptr) self->view_->executeEditingCommand(command);
  };
  commands.toggleFullScreen = [self] { self->toggleFullScreen(); };
  commands.zoom = [self](ZoomChange change) {
    if (self->view_ != nullptr) self->view_->zoom(change);
  };
  self->menus_ = std::make_unique<ApplicationMenus>(self->application_, std::move(commands));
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
  self->delegate_->applicationDidFinishLaunching();
  traceStartup("launching finished");
}

void ApplicationShell::onShutdown(GApplication*, gpointer data) {
  static_cast<ApplicationShell*>(data)->delegate_->applicationWillTerminate();
}

void ApplicationShell::makeView(bool drawsInSoftware) {
  view_ = std::make_unique<webkit::WebKitViewAdapter>(
      delegate_, layout_ ? layout_->extensionDirectory : std::string(), drawsInSoftware);
}

void ApplicationShell::presentMainWindow(GtkWidget* window, int menuBarHeight) {
  window_ = GTK_WINDOW(window);
  gtk_window_set_title(window_, "Orvelle");
  gtk_window_set_icon_name(window_, ORVELLE_APP_ID);
  gtk_window_set_default_size(window_, kContentWidth, kContentHeight + menuBarHeight);
  gtk_widget_set_size_request(window, kMinimumWidth, kMinimumHeight);
  // Closing the only window ends the application (GtkApplication quits when its last window
  // goes); the window is never rebuilt.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<ApplicationShell*>(data)->window_ = nullptr;
                   }),
                   this);
  traceFirstFrame(window);
  traceStartup("presenting the window");
  gtk_window_present(window_);
  traceStartup("window presented");
  gtk_widget_grab_focus(view_->widget());
}

std::optional<std::string> ApplicationShell::resourceDirectory() {
  if (!layout_) return std::nullopt;
  return existingDirectory(layout_->resourceDirectory);
}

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
  auto* answer = new Answer{choice, std::move(answered)};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer data) {
        auto* answer = static_cast<Answer*>(data);
        destroyWindow(GTK_WIDGET(dialog));
        if (answer->answered) answer->answered(response == answer->choice);
      }),
      answer, [](gpointer data, GClosure*) { delete static_cast<Answer*>(data); },
      G_CONNECT_DEFAULT);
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

void ApplicationShell::terminate() { g_application_quit(G_APPLICATION(application_)); }

void ApplicationShell::beginOpenPanel(const OpenPanelOptions& options,
                                      OpenPanelCompletion completion) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      options.title.c_str(), window_, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
  if (options.jsonFilesOnly) {
    GtkFileFilter* json = jsonFiles();
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), json);
#if GTK_CHECK_VERSION(4, 0, 0)
    g_object_unref(json);  // the chooser holds its own reference
#endif                     // with GTK 3 the chooser took the filter's floating reference
  }
  auto* callback = new OpenPanelCompletion(std::move(completion));
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
        auto* done = static_cast<OpenPanelCompletion*>(data);
        std::optional<std::vector<std::string>> paths;
        if (response == GTK_RESPONSE_ACCEPT) {
          g_autoptr(GFile) file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
          g_autofree char* path = file != nullptr ? g_file_get_path(file) : nullptr;
          if (path != nullptr) paths = std::vector<std::string>{path};
        }
        (*done)(std::move(paths));
        g_object_unref(dialog);  // the reference taken when the dialog was shown
      }),
      callback, [](gpointer data, GClosure*) { delete static_cast<OpenPanelCompletion*>(data); },
      G_CONNECT_DEFAULT);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace orvelle::gtk
