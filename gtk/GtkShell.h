// The application object, menus, main window, alerts and file dialogs on GTK 4, and the web
// view on WebKitGTK. Platform events are turned into calls on KitWindow.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <memory>
#include <optional>
#include <string>

#include "app/KitWindow.h"
#include "app/ShellPlatform.h"
#include "platform/InstallLayout.h"

namespace orvelle::gtk {

class WebKitViewAdapter;

class GtkShell final : public Application, public MainWindow {
 public:
  GtkShell(GtkApplication* application, std::optional<InstallLayout> layout);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Connects the application's signals to `delegate` and builds the menus at start-up.
  void setDelegate(std::shared_ptr<KitWindow> delegate);

  // Application
  void showMainWindow() override;
  MainWindow* mainWindow() override { return window_ ? this : nullptr; }
  WebView* webView() override;
  std::optional<std::string> resourceDirectory() override;
  bool isActive() override;
  void runModalAlert(const std::string& message, const std::string& informative,
                     std::function<void()> dismissed) override;
  void terminate() override;
  void openInDefaultBrowser(const Address& address) override;

  // MainWindow
  bool isKey() override;
  void toggleFullScreen() override;
  void beginOpenPanel(const OpenPanelOptions& options, OpenPanelCompletion completion) override;
  void beginAlertSheet(const std::string& message, const std::string& informative) override;

 private:
  static void onStartup(GApplication*, gpointer self);
  static void onActivate(GApplication*, gpointer self);
  static void onShutdown(GApplication*, gpointer self);
  static void refuseInteractiveDebugging();
  void buildMenus();
  void showAlert(const std::string& message, const std::string& informative,
                 std::function<void()> dismissed);

  GtkApplication* application_;
  std::optional<InstallLayout> layout_;
  std::shared_ptr<KitWindow> delegate_;
  GtkWindow* window_ = nullptr;
  std::unique_ptr<WebKitViewAdapter> view_;
  bool launched_ = false;
};

}  // namespace orvelle::gtk
