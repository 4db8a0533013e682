// The web view, on WebKitGTK 6.0 (GTK 4) or WebKit2GTK 4.1 (GTK 3): navigation decisions, load
// progress, the content process, file requests and page messages go to KitWindow; KitWindow's
// requests come back as WebView calls. Everything WebKit would do on its own beyond showing the
// workbench (downloads, dialogs, permissions, other windows) is refused here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/KitWindow.h"
#include "desktop/ShellPlatform.h"
#include "glib/GObjectPtr.h"
#include "web/PageZoom.h"
#include "web/UploadFileChooser.h"
#include "webkit/WebKitApi.h"

namespace orvelle::webkit {

class WebKitViewAdapter final : public WebView {
 public:
  // Without a GPU (`drawsInSoftware`) pages are drawn without compositing.
  WebKitViewAdapter(std::weak_ptr<KitWindow> delegate, const std::string& extensionDirectory,
                    bool drawsInSoftware);
  ~WebKitViewAdapter() override;
  WebKitViewAdapter(const WebKitViewAdapter&) = delete;
  WebKitViewAdapter& operator=(const WebKitViewAdapter&) = delete;

  GtkWidget* widget() const { return GTK_WIDGET(view_); }

  const void* identity() const override { return view_; }
  std::optional<std::string> currentAddress() override;
  std::optional<std::string> loadedAddress() override { return loadedAddress_; }
  void load(const std::string& address, double timeoutSeconds) override;
  void callPageFunction(const std::string& script, const std::string& argumentName,
                        const std::string& argumentValue) override;

  // Runs an editing command ("Cut", "Copy", …) on the focused element of the page.
  void executeEditingCommand(const char* command);
  // Magnifies the page a step more or less, or shows it at its own size again.
  void zoom(ZoomChange change);

 private:
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                 gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self);
  static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                     gpointer self);
  static gboolean onRunFileChooser(WebKitWebView*, WebKitFileChooserRequest*, gpointer self);
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer self);
#if ORVELLE_GTK3
  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                gpointer self);
  static gboolean onInputEvent(GtkWidget*, GdkEvent*, gpointer self);
#else
  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, WebKitHitTestResult*,
                                gpointer self);
  static gboolean onInputEvent(GtkEventControllerLegacy*, GdkEvent*, gpointer self);
#endif
  static gboolean onAuthenticate(WebKitWebView*, WebKitAuthenticationRequest*, gpointer self);
  static gboolean onPermissionRequest(WebKitWebView*, WebKitPermissionRequest*, gpointer self);
  static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog*, gpointer self);
  static gboolean onPrint(WebKitWebView*, WebKitPrintOperation*, gpointer self);
  static gboolean onRunColorChooser(WebKitWebView*, WebKitColorChooserRequest*, gpointer self);
  static void onDownloadStarted(GObject* downloads, WebKitDownload*, gpointer self);
  void watchPresses();
  void clearLoadTimeout();
  void startWarmUp();
  void endWarmUp();

  std::weak_ptr<KitWindow> delegate_;
  GObjectPtr<WebKitWebView> ownView_;  // the adapter's reference; view_ is the same object
  WebKitWebView* view_ = nullptr;
  gulong pageChannel_ = 0;  // its events capture this adapter
#if ORVELLE_GTK3
  GObjectPtr<WebKitWebContext> session_;  // the context keeps the website data and downloads
#else
  GObjectPtr<WebKitNetworkSession> session_;
#endif
  // Handlers of what WebKit would otherwise do on its own: downloads, the context menu's loads,
  // sign-in sheets and permission grants.
  std::vector<gulong> viewHandlers_;
  gulong downloadHandler_ = 0;
  GObjectPtr<WebKitWebView> warmUp_;  // hidden, until the first load has finished
  bool loadFailed_ = false;
  guint loadTimeout_ = 0;
  std::optional<std::string> loadedAddress_;
  // The last activation the extension reported in any frame since the main document changed.
  std::optional<Activation> lastActivation_;
  // The user pressed a pointer button or a key on the view, and no frame has reported it yet.
  bool pressUnaccounted_ = false;
  // The press handlers: on the view's legacy event controller (GTK 4, owned by the view) or on
  // the view itself (GTK 3).
  GObject* pressWatch_ = nullptr;
  std::vector<gulong> pressHandlers_;
};

}  // namespace orvelle::webkit
