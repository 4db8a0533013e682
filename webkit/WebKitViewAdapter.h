// The web view, on WebKitGTK 6.0 (GTK 4) or WebKit2GTK 4.1 (GTK 3): navigation decisions, load
// progress, the content process, file requests and page messages go to the delegate; its
// requests come back as WebView calls. Everything WebKit would do on its own beyond showing the
// workbench (downloads, dialogs, permissions, other windows) is refused here.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

#include "desktop/ShellPlatform.h"
#include "desktop/WebViewDelegate.h"
#include "web/PageZoom.h"

namespace orvelle::webkit {

class WebKitViewAdapter final : public WebView {
 public:
  // The view's web process starts at once, with the page channel's extension from
  // `extensionDirectory`. Without a GPU (`drawsInSoftware`) pages are drawn without
  // compositing. The delegate is held weakly: once it has gone, nothing is reported and every
  // navigation and file request is refused.
  WebKitViewAdapter(std::weak_ptr<WebViewDelegate> delegate, const std::string& extensionDirectory,
                    bool drawsInSoftware);
  ~WebKitViewAdapter() override;
  WebKitViewAdapter(const WebKitViewAdapter&) = delete;
  WebKitViewAdapter& operator=(const WebKitViewAdapter&) = delete;

  // The view's widget, for the window to hold.
  GtkWidget* widget() const;

  const void* identity() const override;
  std::optional<std::string> currentAddress() override;
  std::optional<std::string> loadedAddress() override;
  void load(const std::string& address, double timeoutSeconds) override;
  void callPageFunction(const std::string& script, const std::string& argumentName,
                        const std::string& argumentValue) override;

  // Runs an editing command ("Cut", "Copy", …) on the focused element of the page.
  void executeEditingCommand(const char* command);
  // Magnifies the page a step more or less, or shows it at its own size again.
  void zoom(ZoomChange change);

 private:
  class View;
  std::unique_ptr<View> view_;
};

}  // namespace orvelle::webkit
