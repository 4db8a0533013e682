// The WebKitGTK web view: navigation decisions, load progress, the content process, file
// requests and page messages go to KitWindow; KitWindow's requests come back as WebView calls.
#pragma once

#include <webkit/webkit.h>

#include <memory>
#include <optional>

#include "app/KitWindow.h"
#include "app/ShellPlatform.h"
#include "web/UploadFileChooser.h"

namespace orvelle::gtk {

class WebKitViewAdapter final : public WebView {
 public:
  WebKitViewAdapter(std::weak_ptr<KitWindow> delegate, const std::string& extensionDirectory);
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
  static gboolean onInputEvent(GtkEventControllerLegacy*, GdkEvent*, gpointer self);
  void clearLoadTimeout();

  std::weak_ptr<KitWindow> delegate_;
  WebKitWebView* view_ = nullptr;
  bool loadFailed_ = false;
  guint loadTimeout_ = 0;
  std::optional<Address> loadedAddress_;
  // The last activation the extension reported in any frame since the main document changed.
  std::optional<Activation> lastActivation_;
  // The user pressed a pointer button or a key on the view, and no frame has reported it yet.
  bool pressUnaccounted_ = false;
  GtkEventController* pressWatch_ = nullptr;
};

}  // namespace orvelle::gtk
