#include "gtk/GtkShell.h"

#include <utility>
#include <vector>

#include "gtk/StartupTrace.h"
#include "gtk/WebKitViewAdapter.h"

namespace orvelle::gtk {
namespace {

constexpr int kContentWidth = 1024;
constexpr int kContentHeight = 760;
constexpr int kMinimumWidth = 640;
constexpr int kMinimumHeight = 480;

struct EditAction {
  const char* name;
  const char* title;
  const char* accelerator;
  const char* command;
};

constexpr EditAction kEditActions[] = {
    {"cut", "Cut", "<Control>x", WEBKIT_EDITING_COMMAND_CUT},
    {"copy", "Copy", "<Control>c", WEBKIT_EDITING_COMMAND_COPY},
    {"paste", "Paste", "<Control>v", WEBKIT_EDITING_COMMAND_PASTE},
    {"select-all", "Select All", "<Control>a", WEBKIT_EDITING_COMMAND_SELECT_ALL},
};

void setAccelerator(GtkApplication* application, const char* action, const char* accelerator) {
  const char* accels[] = {accelerator, nullptr};
  gtk_application_set_accels_for_action(application, action, accels);
}

// The height the menu bar takes above the web view, so that the view itself gets the content
// size.
int menuBarHeight(GMenuModel* menubar) {
  g_autoptr(GtkWidget) bar =
      GTK_WIDGET(g_object_ref_sink(gtk_popover_menu_bar_new_from_model(menubar)));
  int natural = 0;
  gtk_widget_measure(bar, GTK_ORIENTATION_VERTICAL, -1, nullptr, &natural, nullptr, nullptr);
  return natural;
}

// Without a GPU, GL is drawn in software (Mesa's llvmpipe), and drawing with it costs memory for
// nothing anyone sees: GTK's GL renderer holds about 100 MiB more than its Cairo renderer, and
// WebKit's compositing buffers as much again. Without a DRM render node (or NVIDIA's own device)
// there is no GPU to draw with.
bool drawsInSoftware() {
  if (g_file_test("/dev/nvidiactl", G_FILE_TEST_EXISTS)) return false;
  GDir* devices = g_dir_open("/dev/dri", 0, nullptr);
  if (devices == nullptr) return true;
  bool renderNode = false;
  while (const char* name = g_dir_read_name(devices)) {
    if (g_str_has_prefix(name, "renderD")) renderNode = true;
  }
  g_dir_close(devices);
  return !renderNode;
}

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

}  // namespace

GtkShell::GtkShell(GtkApplication* application, std::optional<InstallLayout> layout)
    : application_(application), layout_(std::move(layout)) {}

GtkShell::~GtkShell() {
  // The application, its actions and the window may outlive the shell: every handler connected
  // here has the shell as its data, and none may run once it has gone.
  if (window_ != nullptr) g_signal_handlers_disconnect_by_data(window_, this);
  std::vector<const char*> actions = {"pair-kit", "quit"};
  for (const EditAction& edit : kEditActions) actions.push_back(edit.name);
  for (const char* name : actions) {
    if (GAction* action = g_action_map_lookup_action(G_ACTION_MAP(application_), name))
      g_signal_handlers_disconnect_by_data(action, this);
  }
  g_signal_handlers_disconnect_by_data(application_, this);
}

void GtkShell::setDelegate(std::shared_ptr<KitWindow> delegate) {
  delegate_ = std::move(delegate);
  g_signal_connect(application_, "startup", G_CALLBACK(onStartup), this);
  g_signal_connect(application_, "activate", G_CALLBACK(onActivate), this);
  g_signal_connect(application_, "shutdown", G_CALLBACK(onShutdown), this);
}

void GtkShell::onStartup(GApplication*, gpointer data) {
  traceStartup("startup");
  refuseInteractiveDebugging();
  static_cast<GtkShell*>(data)->buildMenus();
}

// GTK's interactive inspector (Ctrl+Shift+I, Ctrl+Shift+D, on by the system's GTK settings)
// could change any widget's properties, the web view's settings included. The key binding is a
// signal of every GtkWindow: its handler, for every window of the application, does nothing.
void GtkShell::refuseInteractiveDebugging() {
  gpointer windowClass = g_type_class_ref(GTK_TYPE_WINDOW);  // the signal exists from here on
  g_signal_override_class_handler("enable-debugging", GTK_TYPE_WINDOW,
                                  G_CALLBACK(+[](GtkWindow*, gboolean) -> gboolean {
                                    g_debug("interactive debugging refused");
                                    return TRUE;
                                  }));
  g_type_class_unref(windowClass);
}

void GtkShell::onActivate(GApplication*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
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

void GtkShell::onShutdown(GApplication*, gpointer data) {
  static_cast<GtkShell*>(data)->delegate_->applicationWillTerminate();
}

void GtkShell::buildMenus() {
  GActionMap* actions = G_ACTION_MAP(application_);

  g_autoptr(GSimpleAction) pair = g_simple_action_new("pair-kit", nullptr);
  g_signal_connect(pair, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                     static_cast<GtkShell*>(data)->delegate_->pairKit();
                   }),
                   this);
  g_action_map_add_action(actions, G_ACTION(pair));

  g_autoptr(GSimpleAction) quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                     static_cast<GtkShell*>(data)->terminate();
                   }),
                   this);
  g_action_map_add_action(actions, G_ACTION(quit));

  for (const EditAction& edit : kEditActions) {
    g_autoptr(GSimpleAction) action = g_simple_action_new(edit.name, nullptr);
    g_object_set_data(G_OBJECT(action), "editing-command", const_cast<char*>(edit.command));
    g_signal_connect(
        action, "activate", G_CALLBACK(+[](GSimpleAction* action, GVariant*, gpointer data) {
          auto* self = static_cast<GtkShell*>(data);
          if (self->view_ == nullptr) return;
          self->view_->executeEditingCommand(
              static_cast<const char*>(g_object_get_data(G_OBJECT(action), "editing-command")));
        }),
        this);
    g_action_map_add_action(actions, G_ACTION(action));
  }

  g_autoptr(GMenu) menubar = g_menu_new();

  g_autoptr(GMenu) orvelle = g_menu_new();
  g_autoptr(GMenu) importSection = g_menu_new();
  g_menu_append(importSection, "Import Kit Pairing…", "app.pair-kit");
  g_autoptr(GMenu) quitSection = g_menu_new();
  g_menu_append(quitSection, "Quit Orvelle", "app.quit");
  // Sections are drawn with a separator between them.
  g_menu_append_section(orvelle, nullptr, G_MENU_MODEL(importSection));
  g_menu_append_section(orvelle, nullptr, G_MENU_MODEL(quitSection));
  g_menu_append_submenu(menubar, "Orvelle", G_MENU_MODEL(orvelle));

  g_autoptr(GMenu) edit = g_menu_new();
  for (const EditAction& action : kEditActions) {
    const std::string detailed = std::string("app.") + action.name;
    g_menu_append(edit, action.title, detailed.c_str());
    setAccelerator(application_, detailed.c_str(), action.accelerator);
  }
  g_menu_append_submenu(menubar, "Edit", G_MENU_MODEL(edit));

  setAccelerator(application_, "app.pair-kit", "<Control>i");
  setAccelerator(application_, "app.quit", "<Control>q");
  gtk_application_set_menubar(application_, G_MENU_MODEL(menubar));
}

void GtkShell::showMainWindow() {
  const bool software = drawsInSoftware();
  // GTK looks for a renderer named on the display (the hook its inspector uses) before it reads
  // GSK_RENDERER; whoever sets that variable keeps their choice.
  if (software && g_getenv("GSK_RENDERER") == nullptr) {
    g_debug("no GPU: drawing with Cairo, web pages without compositing");
    g_object_set_data(G_OBJECT(gdk_display_get_default()), "gsk-renderer",
                      const_cast<char*>("cairo"));
  }
  view_ = std::make_unique<WebKitViewAdapter>(
      delegate_, layout_ ? layout_->extensionDirectory : std::string(), software);
  // The icon lives in the application's own prefix, which need not be on the theme's path. (Added
  // once the view's web process is on its way.)
  if (layout_) {
    const std::string icons = layout_->prefix + "/share/icons";
    gtk_icon_theme_add_search_path(gtk_icon_theme_get_for_display(gdk_display_get_default()),
                                   icons.c_str());
  }

  GtkWidget* window = gtk_application_window_new(application_);
  window_ = GTK_WINDOW(window);
  gtk_window_set_title(window_, "Orvelle");
  gtk_window_set_icon_name(window_, ORVELLE_APP_ID);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), TRUE);
  GMenuModel* menubar = gtk_application_get_menubar(application_);
  const int menuHeight = menubar != nullptr ? menuBarHeight(menubar) : 0;
  gtk_window_set_default_size(window_, kContentWidth, kContentHeight + menuHeight);
  gtk_widget_set_size_request(window, kMinimumWidth, kMinimumHeight);
  gtk_window_set_child(window_, view_->widget());
  // Closing the only window ends the application (GtkApplication quits when its last window
  // goes); the window is never rebuilt.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<GtkShell*>(data)->window_ = nullptr;
                   }),
                   this);
  traceFirstFrame(window);
  traceStartup("presenting the window");
  gtk_window_present(window_);
  traceStartup("window presented");
  gtk_widget_grab_focus(view_->widget());
}

WebView* GtkShell::webView() { return view_.get(); }

std::optional<std::string> GtkShell::resourceDirectory() {
  if (!layout_) return std::nullopt;
  return existingDirectory(layout_->resourceDirectory);
}

bool GtkShell::isActive() {
  for (GList* w = gtk_application_get_windows(application_); w != nullptr; w = w->next) {
    if (gtk_window_is_active(GTK_WINDOW(w->data))) return true;
  }
  return false;
}

bool GtkShell::isKey() { return window_ != nullptr && gtk_window_is_active(window_); }

void GtkShell::toggleFullScreen() {
  if (window_ == nullptr) return;
  if (gtk_window_is_fullscreen(window_))
    gtk_window_unfullscreen(window_);
  else
    gtk_window_fullscreen(window_);
}

void GtkShell::showAlert(const std::string& message, const std::string& informative,
                         std::function<void()> dismissed) {
  GtkWidget* dialog = gtk_message_dialog_new(window_, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER,
                                             GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", informative.c_str());
  auto* callback = new std::function<void()>(std::move(dismissed));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, int, gpointer data) {
        auto* done = static_cast<std::function<void()>*>(data);
        gtk_window_destroy(GTK_WINDOW(dialog));
        if (*done) (*done)();
      }),
      callback, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      G_CONNECT_DEFAULT);
  gtk_window_present(GTK_WINDOW(dialog));
}

void GtkShell::runModalAlert(const std::string& message, const std::string& informative,
                             std::function<void()> dismissed) {
  showAlert(message, informative, std::move(dismissed));
}

void GtkShell::beginAlertSheet(const std::string& message, const std::string& informative) {
  showAlert(message, informative, nullptr);
}

void GtkShell::terminate() { g_application_quit(G_APPLICATION(application_)); }

void GtkShell::openInDefaultBrowser(const Address& address) {
  gtk_show_uri(window_, address.text.c_str(), GDK_CURRENT_TIME);
}

void GtkShell::beginOpenPanel(const OpenPanelOptions& options, OpenPanelCompletion completion) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(nullptr, window_, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
  if (options.jsonFilesOnly) {
    g_autoptr(GtkFileFilter) json = gtk_file_filter_new();
    gtk_file_filter_set_name(json, "JSON");
    gtk_file_filter_add_mime_type(json, "application/json");
    gtk_file_filter_add_suffix(json, "json");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), json);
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
