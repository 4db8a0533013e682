/*
 * Starts the local service, waits for it to announce an address, loads that address in the web
 * view, and from then on judges the page's requests against it. Launch sets the window and view
 * first, then the service's reader posts the accepted origin to the main loop, which stores it and
 * loads the page. Navigation, uploads, script messages and outgoing dictation events all consult
 * that stored origin, which stays empty until the announcement. The closing flag and the reload
 * flag keep late callbacks from raising alerts during shutdown or stacking a second reload offer.
 */
#include "app/KitWindow.h"

#include <utility>

#include "app/OriginAnnouncement.h"
#include "bridge/PageEvents.h"
#include "bridge/PageMessages.h"
#include "glib/StartupTrace.h"
#include "web/AddressClassification.h"
#include "web/NavigationPolicy.h"
#include "web/UploadFileChooser.h"

namespace orvelle {
namespace {

constexpr double kLoadTimeoutSeconds = 60;
constexpr const char* kServicePath = "backend/kit-backend";
constexpr const char* kCouldNotStart = "Orvelle could not start";
constexpr const char* kServiceStopped = "The local service stopped. Reopen Orvelle to reconnect.";
constexpr const char* kUploadPanelTitle = "Choose a File to Upload";
constexpr const char* kPageStopped = "The workbench page stopped working.";
constexpr const char* kPageStoppedInformative =
    "Reload it to go on. Anything not saved on the page is lost.";
constexpr const char* kReload = "Reload";

}  // namespace

KitWindow::KitWindow(ShellPlatform platform, PairingStore pairing)
    : platform_(platform), pairing_(std::move(pairing)), service(platform.service) {}

void KitWindow::applicationDidFinishLaunching() {
  platform_.application->showMainWindow();
  window = platform_.application->mainWindow();
  view = platform_.application->webView();
  startService();
}

void KitWindow::startService() {
  const std::optional<std::string> resources = platform_.application->resourceDirectory();
  if (!resources) return;
  // With resources at "/opt/kit", this gives "/opt/kit/backend/kit-backend".
  const std::string executable = *resources + "/" + kServicePath;

  // The reader and the handler hold the KitWindow strongly; it lives for the whole run. The
  // service keeps both and lets them go on the main thread once its reader has been joined.
  std::shared_ptr<KitWindow> self = shared_from_this();
  MainLoop* mainLoop = platform_.mainLoop;
  auto originReader = [self, mainLoop](std::string firstRead) {
    // Parsing happens before the hop to the main loop, so a rejected announcement posts nothing
    // and the origin stays empty.
    std::optional<Address> address = acceptOriginAnnouncement(firstRead);
    if (!address) return;
    mainLoop->post([self, accepted = std::move(*address)] { self->acceptOrigin(accepted); });
  };
  auto terminationHandler = [self, mainLoop] {
    mainLoop->post([self] { self->serviceStopped(); });
  };

  const std::optional<std::string> error =
      service->launch(executable, std::move(originReader), std::move(terminationHandler));
  if (error) {
    Application* application = platform_.application;
    application->runModalAlert(kCouldNotStart, *error, [application] { application->terminate(); });
  }
}

void KitWindow::acceptOrigin(const Address& address) {
  traceStartup("announcement accepted");
  origin = address;
  loadWorkbench();
}

// Needs both view and origin set, as it checks neither: acceptOrigin stores the origin just before
// calling, and reloadAnswered follows an offer that required both, after which nothing clears
// them.
void KitWindow::loadWorkbench() { view->load(origin->text, kLoadTimeoutSeconds); }

void KitWindow::serviceStopped() {
  // Cancelled ahead of the closing check, so dictation ends whether or not an alert follows.
  speechInput().cancel();
  if (closing) return;
  Application* application = platform_.application;
  application->runModalAlert(kCouldNotStart, kServiceStopped,
                             [application] { application->terminate(); });
}

void KitWindow::applicationWillTerminate() {
  // Must be set before the service is terminated: serviceStopped, posted later by the termination
  // handler, then returns without reporting a stop that was asked for.
  closing = true;
  speechInput().cancel();
  if (service->isRunning()) service->terminate();
}

NavigationDecision KitWindow::decidePolicyForNavigationAction(
    const std::optional<std::string>& address) {
  const std::optional<Address> requested = Address::parseOptional(address);
  const NavigationOutcome outcome = decideNavigation(requested, origin);
  // Dereferencing requested relies on decideNavigation choosing the browser only for an address
  // that parsed.
  if (outcome.openInDefaultBrowser) platform_.application->openInDefaultBrowser(requested->text);
  return outcome.decision;
}

void KitWindow::didStartProvisionalNavigation() { speechInput().cancel(); }

void KitWindow::didFinishNavigation() {
  // The controller gets "ready" through the same entry point as the page's own dictation commands,
  // but only if the finished page is the workbench.
  if (showsWorkbenchPage()) speechInput().handle("ready");
}

bool KitWindow::showsWorkbenchPage() {
  return isWorkbenchDocument(Address::parseOptional(view->loadedAddress()),
                             Address::parseOptional(view->currentAddress()), origin);
}

void KitWindow::webContentProcessDidTerminate(WebProcessEnd end) {
  speechInput().cancel();
  if (!mayOfferReload(end)) return;
  offeringReload = true;
  // A weak reference, so an unanswered sheet does not keep this object alive.
  std::weak_ptr<KitWindow> weakSelf = weak_from_this();
  window->beginActionSheet(kPageStopped, kPageStoppedInformative, kReload, [weakSelf](bool reload) {
    if (std::shared_ptr<KitWindow> self = weakSelf.lock()) self->reloadAnswered(reload);
  });
}

// Told only of an end the application did not ask for, when there was a workbench page to lose
// and one to reload: not while quitting, not again while the alert is up, and not once the
// service has stopped (that has its own alert, and nothing would load).
bool KitWindow::mayOfferReload(WebProcessEnd end) {
  return end != WebProcessEnd::endedByApplication && !closing && !offeringReload &&
         window != nullptr && view != nullptr && origin && service->isRunning();
}

void KitWindow::reloadAnswered(bool reload) {
  // Cleared for either answer, so a later process end can be offered again. Shutdown and the
  // service are checked anew because both may have changed while the sheet was up.
  offeringReload = false;
  // The load asks the navigation policy like any other and starts a new web process.
  if (reload && !closing && service->isRunning()) loadWorkbench();
}

void KitWindow::runOpenPanel(const FileRequest& request, OpenPanelCompletion completion) {
  const void* ownView = view ? view->identity() : nullptr;
  if (window == nullptr || !mayShowUploadChooser(ownView, request, origin)) {
    // A refusal still answers the request, with no files; otherwise the completion passes to the
    // panel.
    completion(std::nullopt);
    return;
  }
  OpenPanelOptions options;
  options.title = kUploadPanelTitle;
  window->beginOpenPanel(options, std::move(completion));
}

void KitWindow::didReceiveScriptMessage(const PageMessage& message) {
  if (view == nullptr || window == nullptr) return;
  // Focus is sampled as the message arrives, so the check uses the state at that moment.
  const ApplicationFocus focus{platform_.application->isActive(), window->isKey()};
  const PageMessageAction action = checkPageMessage(message, view->identity(), origin, focus);
  switch (action.kind) {
    case PageMessageAction::Kind::dictationCommand:
      speechInput().handle(action.command);
      break;
    case PageMessageAction::Kind::toggleFullScreen:
      window->toggleFullScreen();
      break;
    case PageMessageAction::Kind::drop:
      break;
  }
}

void KitWindow::pairKit() {
  if (window == nullptr) return;
  OpenPanelOptions options;
  options.title = kPairingPanelTitle;
  options.jsonFilesOnly = true;
  std::weak_ptr<KitWindow> weakSelf = weak_from_this();
  window->beginOpenPanel(options, [weakSelf](std::optional<std::vector<std::string>> chosen) {
    std::shared_ptr<KitWindow> self = weakSelf.lock();
    if (!self || !chosen || chosen->empty()) return;  // cancelled: nothing to say
    self->importPairing(chosen->front());
  });
}

bool KitWindow::acceptsDrop(const std::vector<std::string>& paths) {
  // The size test comes first because front() on an empty list is undefined. One path
  // "/tmp/a.json" passes; two paths, or a single empty one, are refused.
  return window != nullptr && paths.size() == 1 && !paths.front().empty();
}

void KitWindow::dropFiles(const std::vector<std::string>& paths) {
  if (acceptsDrop(paths)) importPairing(paths.front());
}

void KitWindow::importPairing(const std::string& path) {
  const PairingOutcome outcome = importPairingFile(path, pairing_);
  // Without a window the import has still run; only its message goes unshown.
  if (window != nullptr) window->beginAlertSheet(outcome.message, outcome.informative);
}

dictation::SpeechInput& KitWindow::speechInput() {
  if (!speechInput_) {
    // This object owns the controller, so a strong capture in its callback would form a cycle and
    // neither would be freed.
    std::weak_ptr<KitWindow> weakSelf = weak_from_this();
    speechInput_ = std::make_shared<dictation::SpeechInput>(
        platform_.speech, [weakSelf](const dictation::DictationEvent& event) {
          if (std::shared_ptr<KitWindow> self = weakSelf.lock()) self->publish(event);
        });
  }
  return *speechInput_;
}

void KitWindow::publish(const dictation::DictationEvent& event) {
  if (view == nullptr) return;
  // Checked for each event, since the view may have moved to another page since dictation began;
  // such events are discarded, not queued.
  if (!showsWorkbenchPage()) return;
  view->callPageFunction(pageEventScript(), kPageEventArgumentName, event.toJson());
}

}  // namespace orvelle
