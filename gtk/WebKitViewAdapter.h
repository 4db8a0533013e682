// The WebKitGTK web view: navigation decisions, load progress, the content process, file
// requests and page messages go to KitWindow; KitWindow's requests come back as WebView calls.
#pragma once

#include <webkit/webkit.h>

#include <memory>
#include <optional>
#include <vector>

#include "app/KitWindow.h"
#include "app/ShellPlatform.h"
#include "platform/GObjectPtr.h"
#include "web/UploadFileChooser.h"

namespace orvelle::gtk {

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
  std::optional<Address> currentAddress() override;
  std::optional<Address> loadedAddress() override { return loadedAddress_; }
  void load(const Address& address, double timeoutSeconds) override;
  void callPageFunction(const std::string& script, const std::string& argumentName,
                        const std::string& argumentValue) override;

  // Runs an editing command ("Cut", "Copy", …) on the focused element of the page.
  void executeEditingCommand(const char* command);

 private:
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                 gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self);
  static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                     gpointer self);
  static gboolean onRunFileChooser(WebKitWebView*, WebKitFileChooserRequest*, gpointer self);
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, WebKitHitTestResult*,
                                gpointer self);
  static gboolean onAuthenticate(WebKitWebView*, WebKitAuthenticationRequest*, gpointer self);
  static gboolean onPermissionRequest(WebKitWebView*, WebKitPermissionRequest*, gpointer self);
  static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog*, gpointer self);
  static gboolean onPrint(WebKitWebView*, WebKitPrintOperation*, gpointer self);
  static void onDownloadStarted(WebKitNetworkSession*, WebKitDownload*, gpointer self);
  static gboolean onInputEvent(GtkEventControllerLegacy*, GdkEvent*, gpointer self);
  void clearLoadTimeout();
  void startWarmUp();
  void endWarmUp();

  std::weak_ptr<KitWindow> delegate_;
  GObjectPtr<WebKitWebView> ownView_;  // the adapter's reference; view_ is the same object
  WebKitWebView* view_ = nullptr;
  gulong pageChannel_ = 0;  // its events capture this adapter
  GObjectPtr<WebKitNetworkSession> session_;
  // Handlers of what WebKit would otherwise do on its own: downloads, the context menu's loads,
  // sign-in sheets and permission grants.
  std::vector<gulong> viewHandlers_;
  gulong downloadHandler_ = 0;
  GObjectPtr<WebKitWebView> warmUp_;  // hidden, until the first load has finished
  bool loadFailed_ = false;
  guint loadTimeout_ = 0;
  std::optional<Address> loadedAddress_;
  // The last activation the extension reported in any frame since the main document changed.
  std::optional<Activation> lastActivation_;
  // The user pressed a pointer button or a key on the view, and no frame has reported it yet.
  bool pressUnaccounted_ = false;
  GtkEventController* pressWatch_ = nullptr;  // owned by the view
  gulong pressHandler_ = 0;
};

}  // namespace orvelle::gtk
