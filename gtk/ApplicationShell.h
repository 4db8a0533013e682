// The application object, menus, alerts and file dialogs, the same on GTK 3 and GTK 4, and the
// web view in webkit/. Platform events become calls on the system's delegates. The main window
// itself is the toolkit's: gtk3/ and gtk4/ build it, make it full screen and hand addresses to the
// desktop.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/ApplicationDelegate.h"
#include "desktop/FileDrop.h"
#include "desktop/ShellPlatform.h"
#include "desktop/WebViewDelegate.h"
#include "glib/InstallLayout.h"
#include "glib/SignalConnection.h"
#include "gtk/ApplicationMenus.h"
#include "gtk/WindowDrop.h"
#include "webkit/WebKitViewAdapter.h"

namespace orvelle::gtk {

// Who the shell reports to; all three are the system's hub in the application.
struct ShellDelegates {
  std::shared_ptr<ApplicationDelegate> application;
  std::shared_ptr<WebViewDelegate> view;  // held weakly by the view
  std::shared_ptr<FileDropHandler> drops;
};

class ApplicationShell : public Application, public MainWindow {
 public:
  ApplicationShell(GtkApplication* application, std::optional<InstallLayout> layout);
  ~ApplicationShell() override;
  ApplicationShell(const ApplicationShell&) = delete;
  ApplicationShell& operator=(const ApplicationShell&) = delete;

  // Connects the application's signals to the delegates; the menus are built at start-up.
  void setDelegates(ShellDelegates delegates);

  // Application
  MainWindow* mainWindow() override { return window_ ? this : nullptr; }
  WebView* webView() override { return view_.get(); }
  std::optional<std::string> resourceDirectory() override;
  bool isActive() override;
  void runModalAlert(const std::string& message, const std::string& informative,
                     std::function<void()> dismissed) override;
  void terminate() override;

  // MainWindow
  bool isKey() override;
  void beginOpenPanel(const OpenPanelOptions& options, OpenPanelCompletion completion) override;
  void beginAlertSheet(const std::string& message, const std::string& informative) override;
  void beginActionSheet(const std::string& message, const std::string& informative,
                        const std::string& action,
                        std::function<void(bool chosen)> answered) override;

 protected:
  // The web view, its web process already starting. Without a GPU (`drawsInSoftware`) pages are
  // drawn without compositing.
  void makeView(bool drawsInSoftware);
  // Takes `window` (holding the view) as the main window: its size, its end, and the traces of
  // its first frame; then presents it and gives the view the focus.
  void presentMainWindow(GtkWidget* window, int menuBarHeight);

  GtkApplication* application_;
  std::optional<InstallLayout> layout_;
  ShellDelegates delegates_;
  GtkWindow* window_ = nullptr;
  std::unique_ptr<webkit::WebKitViewAdapter> view_;

 private:
  static void onStartup(GApplication*, gpointer self);
  static void onActivate(GApplication*, gpointer self);
  static void onShutdown(GApplication*, gpointer self);
  static void onWindowRemoved(GtkApplication*, GtkWindow*, gpointer self);
  static void refuseInteractiveDebugging();
  // A message dialog on the main window with one button: OK, or `action` when given. It holds
  // the whole application (`holdsApplication`) or only the main window.
  void showAlert(const std::string& message, const std::string& informative, const char* action,
                 bool holdsApplication, std::function<void(bool chosen)> answered);

  // A file chooser that has not answered yet.
  struct OpenPanel;
  void finishOpenPanel(OpenPanel* panel, std::optional<std::vector<std::string>> paths);
  // Answers every chooser still open with no file, as if the user had cancelled it.
  void answerOpenPanels();
  // The application's Quit key works in `dialog`, and none of its other keys: the dialog's
  // fields keep theirs (Ctrl+A, Ctrl+V).
  void takeQuitKey(GtkWindow* dialog);

  std::unique_ptr<ApplicationMenus> menus_;
  // Pairing files dropped on the main window go to the delegate.
  std::unique_ptr<WindowDrop> drop_;
  std::vector<std::unique_ptr<OpenPanel>> openPanels_;
  bool launched_ = false;
  bool quitting_ = false;
  // Last, so that they go first: the handlers on the application and on the main window.
  std::vector<SignalConnection> connections_;
};

}  // namespace orvelle::gtk
