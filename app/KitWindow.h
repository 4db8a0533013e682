// The hub of the application: owns the local kit service, the main window and its web view,
// the announced origin and the dictation controller, and answers the application's, the web
// view's and the menus' calls. Everything here runs on the main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/ApplicationDelegate.h"
#include "desktop/FileDrop.h"
#include "desktop/ShellPlatform.h"
#include "desktop/WebViewDelegate.h"
#include "dictation/SpeechInput.h"
#include "pairing/PairingImport.h"
#include "web/Address.h"

namespace orvelle {

class KitWindow : public std::enable_shared_from_this<KitWindow>,
                  public ApplicationDelegate,
                  public WebViewDelegate,
                  public FileDropHandler {
 public:
  explicit KitWindow(ShellPlatform platform, PairingStore pairing = {});
  KitWindow(const KitWindow&) = delete;
  KitWindow& operator=(const KitWindow&) = delete;

  // ApplicationDelegate
  void applicationDidFinishLaunching() override;
  // Closing the main window quits the application.
  bool applicationShouldTerminateAfterLastWindowClosed() override { return true; }
  void applicationWillTerminate() override;
  // "Import Kit Pairing…": a file dialog, then the import's outcome as an alert.
  void pairKit() override;

  // WebViewDelegate
  NavigationDecision decidePolicyForNavigationAction(
      const std::optional<std::string>& requested) override;
  void didStartProvisionalNavigation() override;
  void didFinishNavigation() override;
  // The page's web process ended: dictation ends, and the user is told and may load the
  // workbench page again. The page is never reloaded without the user's choice.
  void webContentProcessDidTerminate(WebProcessEnd end) override;
  void runOpenPanel(const FileRequest& request, OpenPanelCompletion completion) override;
  void didReceiveScriptMessage(const PageMessage& message) override;

  // FileDropHandler: a pairing file dropped on the main window is imported as if chosen in the
  // pairing dialog: one local file at a time; several files, or anything that is not a local
  // file, are refused.
  bool acceptsDrop(const std::vector<std::string>& paths) override;
  void dropFiles(const std::vector<std::string>& paths) override;

  // The dictation controller, created on first use.
  dictation::SpeechInput& speechInput();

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
