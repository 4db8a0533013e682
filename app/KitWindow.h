// The hub of the application: owns the local kit service, the main window and its web view,
// the announced origin and the dictation controller, and answers the application's, the web
// view's and the menus' calls. Everything here runs on the main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/PageMessage.h"
#include "desktop/FileDrop.h"
#include "desktop/ShellPlatform.h"
#include "dictation/SpeechInput.h"
#include "pairing/PairingImport.h"
#include "web/Address.h"
#include "web/NavigationPolicy.h"
#include "web/UploadFileChooser.h"

namespace orvelle {

class KitWindow : public std::enable_shared_from_this<KitWindow>, public FileDropHandler {
 public:
  explicit KitWindow(ShellPlatform platform, PairingStore pairing = {});
  KitWindow(const KitWindow&) = delete;
  KitWindow& operator=(const KitWindow&) = delete;

  // Application lifecycle.
  void applicationDidFinishLaunching();
  bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }
  void applicationWillTerminate();

  // Web view navigation.
  NavigationDecision decidePolicyForNavigationAction(const std::optional<Address>& requested);
  void didStartProvisionalNavigation();
  void didFinishNavigation();
  // The page's web process ended: dictation ends, and the user is told and may load the
  // workbench page again. The page is never reloaded without the user's choice.
  void webContentProcessDidTerminate(WebProcessEnd end);

  // File upload request of a page; `completion` runs exactly once.
  void runOpenPanel(const void* askingWebView, const RequestingFrame& frame,
                    OpenPanelCompletion completion);

  // A message a page posted on "toggleFullscreen" or "speechInput".
  void didReceiveScriptMessage(const PageMessage& message);

  // "Import Kit Pairing…": a file dialog, then the import's outcome as an alert.
  void pairKit();
  // A pairing file dropped on the main window is imported as if chosen in that dialog: one local
  // file at a time; several files, or anything that is not a local file, are refused.
  bool acceptsDrop(const std::vector<std::string>& paths) override;
  void dropFiles(const std::vector<std::string>& paths) override;

  // The dictation controller, created on first use.
  dictation::SpeechInput& speechInput();

  const std::optional<Address>& currentOrigin() const { return origin; }
  bool isClosing() const { return closing; }

 private:
  void startService();
  void acceptOrigin(const Address& address);
  void serviceStopped();
  // Loads the workbench page at the accepted origin.
  void loadWorkbench();
  bool mayOfferReload(WebProcessEnd end);
  void reloadAnswered(bool reload);
  void publish(const dictation::DictationEvent& event);
  // The view shows a document loaded from a workbench page and still at one.
  bool showsWorkbenchPage();
  // Checks and stores the pairing file at `path`, then shows the outcome.
  void importPairing(const std::string& path);

  ShellPlatform platform_;
  PairingStore pairing_;

  // The fields, in the order the rest of the system knows them.
  ChildProcess* service;
  MainWindow* window = nullptr;
  std::optional<Address> origin;
  bool closing = false;
  WebView* view = nullptr;
  std::shared_ptr<dictation::SpeechInput> speechInput_;
  // The alert that offers to reload the page is up.
  bool offeringReload = false;
};

}  // namespace orvelle
