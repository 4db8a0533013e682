// KitWindow against fakes of the desktop: the order of launching, the service's supervision,
// quitting, and how page events and requests reach the platform.
#include <glib.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "app/KitWindow.h"
#include "dictation/DictationTexts.h"
#include "posix/PosixPairingFileOperations.h"
#include "posix/PosixPairingFileReader.h"

namespace orvelle {
namespace {

// The fakes of one test write into the same log, so calls to the window, the page, the application
// and the service form one sequence and a test can check their order across objects.
struct Log {
  std::vector<std::string> entries;
  void add(std::string entry) { entries.push_back(std::move(entry)); }
};

// Posted steps wait until a test calls drain(). That lets a test queue several callbacks first and
// then see the order in which their effects appear.
class FakeMainLoop final : public MainLoop {
 public:
  void post(std::function<void()> step) override { steps.push_back(std::move(step)); }
  // The callback is dropped along with the timer, so nothing that depends on elapsed time happens
  // in these tests.
  std::unique_ptr<Timer> scheduleTimer(double, std::function<void()>) override { return nullptr; }
  // Runs until the queue is empty, including steps that were posted by the steps it runs. Each
  // step is moved out and popped before it is called, so the queue is already consistent when a
  // step posts another.
  void drain() {
    while (!steps.empty()) {
      auto step = std::move(steps.front());
      steps.pop_front();
      step();
    }
  }
  std::deque<std::function<void()>> steps;
};

// Its identity is its own address, which is what the helpers put into file requests and page
// messages to make them come from this view. Both addresses are empty until a test sets them.
class FakeView final : public WebView {
 public:
  explicit FakeView(Log& log) : log(log) {}
  const void* identity() const override { return this; }
  std::optional<std::string> currentAddress() override { return current; }
  std::optional<std::string> loadedAddress() override { return loaded; }
  void load(const std::string& address, double timeout) override {
    // The cast drops the fraction and the decimals that std::to_string would print, so a timeout
    // of 60.0 is logged as "60".
    log.add("load " + address + " " + std::to_string(static_cast<int>(timeout)));
  }
  void callPageFunction(const std::string&, const std::string& name,
                        const std::string& value) override {
    log.add("page " + name + "=" + value);
  }
  // The page now shown: where its document was loaded from, and where it is now.
  void show(const char* loadedFrom, const char* now = nullptr) {
    // With one argument both addresses are the same, as after a plain load. A second argument
    // models a page that changed its address after loading, for example by rewriting its history.
    loaded = loadedFrom;
    current = now != nullptr ? now : loadedFrom;
  }
  Log& log;
  std::optional<std::string> current;
  std::optional<std::string> loaded;
};

// Panels and sheets do not block and do not answer themselves. The completion is kept until the
// test calls it, so a test can act while the dialog is still open.
class FakeWindow final : public MainWindow {
 public:
  explicit FakeWindow(Log& log) : log(log) {}
  bool isKey() override { return key; }
  void toggleFullScreen() override { log.add("toggle full screen"); }
  void beginOpenPanel(const OpenPanelOptions& options, OpenPanelCompletion completion) override {
    log.add("open panel \"" + options.title + "\"" + (options.jsonFilesOnly ? " json" : ""));
    // Stays set after it is called, so a later panel has to replace it; a test therefore checks
    // the log to know that a panel was really opened.
    pending = std::move(completion);
  }
  void beginAlertSheet(const std::string& message, const std::string& informative) override {
    log.add("sheet " + message + " / " + informative);
  }
  void beginActionSheet(const std::string& message, const std::string& informative,
                        const std::string& action, std::function<void(bool)> answered) override {
    log.add("sheet " + message + " / " + informative + " [" + action + "]");
    answer = std::move(answered);
  }
  // The user closes the action sheet: with its button, or with Escape.
  void close(bool chosen) {
    // The callback is taken out and the member emptied before the call, so a sheet opened from
    // within the callback is not wiped afterwards. An empty member also means that no action sheet
    // is up, which some tests check. Calling this with no sheet open would throw
    // std::bad_function_call.
    auto answered = std::move(answer);
    answer = nullptr;
    answered(chosen);
  }
  Log& log;
  bool key = true;
  OpenPanelCompletion pending;
  std::function<void(bool)> answer;
};

// The window and the view exist as members from the start, but KitWindow gets null for both until
// showMainWindow() has run. Tests may reach the members directly at any time.
class FakeApplication final : public Application {
 public:
  explicit FakeApplication(Log& log) : log(log), window(log), view(log) {}
  void showMainWindow() override {
    log.add("show window");
    shown = true;
  }
  MainWindow* mainWindow() override { return shown ? &window : nullptr; }
  WebView* webView() override { return shown ? &view : nullptr; }
  std::optional<std::string> resourceDirectory() override { return resources; }
  bool isActive() override { return active; }
  void runModalAlert(const std::string& message, const std::string& informative,
                     std::function<void()> dismissed) override {
    log.add("alert " + message + " / " + informative);
    // Returns at once instead of blocking as a modal alert would. The test plays the user by
    // calling the stored callback, and the size of the list tells how many alerts were shown.
    alerts.push_back(std::move(dismissed));
  }
  // Leaves a log entry and nothing else: applicationWillTerminate() does not follow by itself, so
  // a test that needs it calls it.
  void terminate() override { log.add("terminate application"); }
  void openInDefaultBrowser(const std::string& address) override { log.add("browser " + address); }

  Log& log;
  FakeWindow window;
  FakeView view;
  bool shown = false;
  bool active = true;
  std::optional<std::string> resources = "/opt/orvelle/libexec/orvelle";
  std::vector<std::function<void()>> alerts;
};

// Starts no process. The test plays the service: it calls originReader to announce an address and
// end() to let the process finish. Both need a successful launch first, because that is what
// stores the callbacks.
class FakeService final : public ChildProcess {
 public:
  explicit FakeService(Log& log) : log(log) {}
  std::optional<std::string> launch(const std::string& executable,
                                    std::function<void(std::string)> reader,
                                    std::function<void()> handler) override {
    log.add("launch " + executable);
    // Returning a text means failure, and std::nullopt means success. A failed launch is logged
    // all the same, but keeps no callbacks and leaves isRunning() false.
    if (failure) return failure;
    running = true;
    originReader = std::move(reader);
    terminationHandler = std::move(handler);
    return std::nullopt;
  }
  bool isRunning() override { return running; }
  // The process does not end here: isRunning() stays true until the test calls end(), just as a
  // real process may take time to react to the signal.
  void terminate() override { log.add("SIGTERM"); }
  void end() {
    // Cleared before the handler is called, so a handler that asks isRunning() already gets false.
    running = false;
    terminationHandler();
  }
  Log& log;
  std::optional<std::string> failure;
  bool running = false;
  std::function<void(std::string)> originReader;
  std::function<void()> terminationHandler;
};

// Dictation is unavailable here (no recognizer), which is enough to see events reach the page.
class NoRecognizers final : public dictation::SpeechRecognizerFactory {
 public:
  std::shared_ptr<dictation::SpeechRecognizer> makeRecognizer() override { return nullptr; }
};
// Both permissions are granted, so the unavailable state the tests expect comes from the missing
// recognizer and not from a refusal. The request methods drop their callbacks unanswered.
class Authorized final : public dictation::Permissions {
 public:
  dictation::SpeechAuthorization speechAuthorizationStatus() override {
    return dictation::SpeechAuthorization::authorized;
  }
  void requestSpeechAuthorization(std::function<void(dictation::SpeechAuthorization)>) override {}
  dictation::MicrophoneAuthorization microphoneAuthorizationStatus() override {
    return dictation::MicrophoneAuthorization::authorized;
  }
  void requestMicrophoneAccess(std::function<void(bool)>) override {}
};

// The event the page gets, as the fake view logs the call.
const std::string kUnavailable =
    std::string("page eventJSON={\"state\":\"unavailable\",\"message\":\"") +
    dictation::texts::kLanguageUnsupported + "\"}";

class KitWindowTest : public testing::Test {
 protected:
  KitWindowTest() : application(log), service(log) {
    platform.application = &application;
    platform.service = &service;
    platform.mainLoop = &mainLoop;
    platform.speech.permissions = &permissions;
    platform.speech.recognizers = &recognizers;
    // The same loop serves dictation and the window, so one drain() runs the posted steps of both.
    platform.speech.mainLoop = &mainLoop;
    kit = std::make_shared<KitWindow>(platform);
  }

  // Brings the window to its normal running state: launched, address announced, posted steps run.
  // It needs a launch that succeeds; without one originReader is empty and calling it throws. With
  // the default address the log then holds three entries: window, launch, load.
  void launchWithOrigin(const std::string& announcement = "http://127.0.0.1:7000/\n") {
    kit->applicationDidFinishLaunching();
    service.originReader(announcement);
    mainLoop.drain();
  }

  // Members are destroyed in reverse order, so the kit goes first, while the fakes that its
  // platform points to still exist. The log comes before the application and the service because
  // they keep references to it.
  Log log;
  FakeApplication application;
  FakeService service;
  FakeMainLoop mainLoop;
  Authorized permissions;
  NoRecognizers recognizers;
  ShellPlatform platform;
  PosixPairingFileReader pairingFiles;
  std::shared_ptr<KitWindow> kit;
};

using Entries = std::vector<std::string>;

// A file request of `view` that comes at once after an activation of a file input in `frame`.
FileRequest requestFrom(const void* view, RequestingFrame frame) {
  // The activation and the request carry the same time, 1.0, so no time lies between them and the
  // outcome depends on the view and the frame that a test passes in.
  Activation activation;
  activation.frame = std::move(frame);
  activation.opensChooser = true;
  activation.time = 1.0;
  return FileRequest{view, activation, 1.0, false};
}

TEST_F(KitWindowTest, ShowsTheWindowThenStartsTheServiceAndLoadsTheAcceptedOrigin) {
  launchWithOrigin();
  // Comparing the whole log checks the order too: the window is shown before the service is
  // launched, and the load comes last, once the address is known.
  EXPECT_EQ(log.entries,
            (Entries{"show window", "launch /opt/orvelle/libexec/orvelle/backend/kit-backend",
                     "load http://127.0.0.1:7000/ 60"}));
  // The accepted origin is the one the window stays at.
  EXPECT_EQ(kit->decidePolicyForNavigationAction("http://127.0.0.1:7000/"),
            NavigationDecision::allow);
}

TEST_F(KitWindowTest, RejectedAnnouncementLoadsNothing) {
  launchWithOrigin("http://127.0.0.1:7000/docs\n");
  // No origin was accepted: nothing is a workbench page.
  EXPECT_EQ(kit->decidePolicyForNavigationAction("http://127.0.0.1:7000/docs"),
            NavigationDecision::cancel);
  // The two entries are the window and the launch; a load would be a third.
  EXPECT_EQ(log.entries.size(), 2u);
}

TEST_F(KitWindowTest, NoResourceDirectoryLeavesTheWindowEmptyWithoutAlert) {
  application.resources.reset();
  kit->applicationDidFinishLaunching();
  // Nothing was launched, so quitting must not add a SIGTERM entry. The log staying at one entry
  // shows this as well as the missing alert.
  kit->applicationWillTerminate();
  EXPECT_EQ(log.entries, (Entries{"show window"}));
}

TEST_F(KitWindowTest, LaunchFailureShowsOneAlertThenQuits) {
  service.failure = "Failed to execute child process (Permission denied)";
  kit->applicationDidFinishLaunching();
  ASSERT_EQ(application.alerts.size(), 1u);
  EXPECT_EQ(log.entries.back(),
            "alert Orvelle could not start / Failed to execute child process (Permission denied)");
  // Dismisses the alert as the user would; the application quits on that, not when the alert
  // appears.
  application.alerts[0]();
  EXPECT_EQ(log.entries.back(), "terminate application");
  kit->applicationWillTerminate();
  EXPECT_EQ(log.entries.back(), "terminate application");  // nothing running to signal
}

TEST_F(KitWindowTest, UnexpectedEndOfTheServiceIsReportedThenQuits) {
  launchWithOrigin();
  // No quit was asked for beforehand, which is what makes this end unexpected and sets it apart
  // from the end after applicationWillTerminate().
  service.end();
  mainLoop.drain();
  ASSERT_EQ(application.alerts.size(), 1u);
  EXPECT_EQ(log.entries.back(),
            "alert Orvelle could not start / The local service stopped. Reopen Orvelle to "
            "reconnect.");
  application.alerts[0]();
  EXPECT_EQ(log.entries.back(), "terminate application");
}

TEST_F(KitWindowTest, QuittingSignalsTheServiceAndItsEndIsNotReported) {
  launchWithOrigin();
  kit->applicationWillTerminate();
  EXPECT_EQ(log.entries.back(), "SIGTERM");
  // Closing: the page's end while the application quits offers nothing either.
  kit->webContentProcessDidTerminate(WebProcessEnd::crashed);
  EXPECT_EQ(log.entries.back(), "SIGTERM");
  // The same callback as in an unexpected end, but now after quitting began, so the drained steps
  // must show no alert.
  service.end();
  mainLoop.drain();
  EXPECT_TRUE(application.alerts.empty());
}

// Both callbacks arrive before the loop runs. The alert is counted and the load is the last entry,
// so the end took effect first and did not discard the announcement behind it. The address here
// has no newline and is accepted too.
TEST_F(KitWindowTest, AnnouncementAndEndBothRunWhicheverComesFirst) {
  kit->applicationDidFinishLaunching();
  service.end();
  service.originReader("http://127.0.0.1:7000/");
  mainLoop.drain();
  EXPECT_EQ(application.alerts.size(), 1u);
  EXPECT_EQ(log.entries.back(), "load http://127.0.0.1:7000/ 60");
}

TEST_F(KitWindowTest, HttpsNavigationGoesToTheBrowser) {
  launchWithOrigin();
  EXPECT_EQ(kit->decidePolicyForNavigationAction("https://example.org/x"),
            NavigationDecision::cancel);
  EXPECT_EQ(log.entries.back(), "browser https://example.org/x");
  // A change of fragment at the accepted origin stays in the window. The last entry is still the
  // earlier browser call, so nothing was opened outside for it.
  EXPECT_EQ(kit->decidePolicyForNavigationAction("http://127.0.0.1:7000/#a"),
            NavigationDecision::allow);
  EXPECT_EQ(log.entries.back(), "browser https://example.org/x");
}

TEST_F(KitWindowTest, FinishedWorkbenchPageGetsTheAvailabilityEventOthersNothing) {
  launchWithOrigin();
  application.view.show("http://127.0.0.1:7000/#top");
  kit->didFinishNavigation();
  EXPECT_EQ(log.entries.back(), kUnavailable);
  // Counted after the first event, so that neither of the two pages that follow may add anything.
  const size_t before = log.entries.size();
  application.view.show("http://127.0.0.1:7000/auth/login");
  kit->didFinishNavigation();
  // The sign-in address remains as the loaded one while the current address is gone, as when a
  // view has none to report.
  application.view.current.reset();
  kit->didFinishNavigation();
  EXPECT_EQ(log.entries.size(), before);
}

// The page decides its current address, not where its document came from.
TEST_F(KitWindowTest, ADocumentIsAWorkbenchPageOnlyWhenItWasLoadedAsOne) {
  launchWithOrigin();
  struct Case {
    const char* loadedFrom;
    const char* now;
    bool workbench;
  } cases[] = {
      {"http://127.0.0.1:7000/", "http://127.0.0.1:7000/", true},
      {"http://127.0.0.1:7000/", "http://127.0.0.1:7000/#50%", true},
      {"http://127.0.0.1:7000/#a", "http://127.0.0.1:7000/", true},
      {"http://127.0.0.1:7000/auth/login", "http://127.0.0.1:7000/", false},
      {"http://127.0.0.1:7000/auth/login#x", "http://127.0.0.1:7000/#x", false},
      {"http://127.0.0.1:7000/", "http://127.0.0.1:7000/?away", false},
      {nullptr, "http://127.0.0.1:7000/", false},  // nothing committed yet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.loadedFrom ? c.loadedFrom : "none") + " -> " + c.now);
    // Set field by field instead of through show(), because a case may have a null address and a
    // std::string cannot be built from a null pointer.
    application.view.loaded =
        c.loadedFrom ? std::optional<std::string>(c.loadedFrom) : std::nullopt;
    application.view.current = c.now;
    const size_t before = log.entries.size();
    kit->didFinishNavigation();
    EXPECT_EQ(log.entries.size(), before + (c.workbench ? 1 : 0));
    // An event published now reaches the page only as often.
    kit->speechInput().handle("ready");
    // Counts from the same start as above, so a workbench page has two events by now. In the first
    // case the log holds 3 entries after launching, 4 after the finished navigation and 5 after
    // "ready"; a page that is no workbench leaves the count unchanged.
    EXPECT_EQ(log.entries.size(), before + (c.workbench ? 2 : 0));
    if (c.workbench) {
      EXPECT_EQ(log.entries.back(), kUnavailable);
    }
  }
}

TEST_F(KitWindowTest, SpeechInputIsCreatedOnFirstUseOnly) {
  dictation::SpeechInput* first = &kit->speechInput();
  EXPECT_EQ(first, &kit->speechInput());
}

// Builds a message that is accepted as it stands: main frame, the view's identity, and addresses
// and origin that match the announced one. A test then spoils a single field to see that this
// field alone gets the message refused.
PageMessage messageFrom(const WebView& view, std::string name, std::string body) {
  PageMessage m;
  m.name = std::move(name);
  m.body = {PageMessageBody::Kind::text, std::move(body)};
  m.webView = view.identity();
  m.isMainFrame = true;
  m.frameAddress = "http://127.0.0.1:7000/";
  m.loadedAddress = "http://127.0.0.1:7000/";
  m.securityOrigin = {"http", "127.0.0.1", 7000};
  return m;
}

TEST_F(KitWindowTest, PageMessagesReachTheWindowAndTheController) {
  launchWithOrigin();
  application.view.show("http://127.0.0.1:7000/");
  // Being inactive holds back "start" but not the full screen switch, so the two messages that
  // follow have different outcomes.
  application.active = false;
  kit->didReceiveScriptMessage(messageFrom(application.view, "toggleFullscreen", "toggle"));
  EXPECT_EQ(log.entries.back(), "toggle full screen");
  kit->didReceiveScriptMessage(messageFrom(application.view, "speechInput", "start"));
  EXPECT_EQ(log.entries.back(), "toggle full screen");  // inactive: "start" dropped
  application.active = true;
  kit->didReceiveScriptMessage(messageFrom(application.view, "speechInput", "start"));
  EXPECT_EQ(log.entries.back(), kUnavailable);

  // The sign-in start that rewrote its address to "/" gets nothing.
  const size_t before = log.entries.size();
  for (const char* name : {"toggleFullscreen", "speechInput"}) {
    // The first letter tells the two names apart and picks the body that each accepts. With the
    // right body, a refusal can come only from the loaded address changed below.
    PageMessage m = messageFrom(application.view, name, name[0] == 't' ? "toggle" : "start");
    m.loadedAddress = "http://127.0.0.1:7000/auth/login";
    kit->didReceiveScriptMessage(m);
  }
  EXPECT_EQ(log.entries.size(), before);
}

// Written as FakeWindow logs an action sheet: message, slash, informative text, then the button in
// brackets.
constexpr const char* kPageStopped =
    "sheet The workbench page stopped working. / Reload it to go on. Anything not saved on the "
    "page is lost. [Reload]";

TEST_F(KitWindowTest, EndedWebProcessOffersAReloadOnceAtATimeAndOnlyTheUserReloads) {
  launchWithOrigin();
  application.view.show("http://127.0.0.1:7000/");
  for (WebProcessEnd end : {WebProcessEnd::crashed, WebProcessEnd::exceededMemoryLimit}) {
    kit->webContentProcessDidTerminate(end);
    EXPECT_EQ(log.entries.back(), kPageStopped);
    const size_t shown = log.entries.size();
    // A second end while the sheet is open must not replace its callback or stack another sheet.
    kit->webContentProcessDidTerminate(end);  // while it is up: no second alert
    EXPECT_EQ(log.entries.size(), shown);
    // Choosing the button adds exactly one entry, the load. Closing also ends the "sheet is up"
    // state, so the next round of the loop can show a new one.
    application.window.close(true);
    EXPECT_EQ(log.entries.back(), "load http://127.0.0.1:7000/ 60");
    EXPECT_EQ(log.entries.size(), shown + 1);
  }
  // Dismissed: the window stays as it is, and the next end is told again.
  kit->webContentProcessDidTerminate(WebProcessEnd::crashed);
  const size_t shown = log.entries.size();
  // Dismissing adds no entry, so no reload happens unasked. It must still clear the state, or the
  // end that follows would go untold.
  application.window.close(false);
  EXPECT_EQ(log.entries.size(), shown);
  kit->webContentProcessDidTerminate(WebProcessEnd::crashed);
  EXPECT_EQ(log.entries.back(), kPageStopped);
  EXPECT_EQ(log.entries.size(), shown + 1);
}

// Each case puts a freshly launched window into a state where a reload makes no sense, then ends
// the web process. Neither a log entry nor a stored sheet callback may result.
TEST_F(KitWindowTest, NoReloadOfferedWithNothingToReloadOrWhileEnding) {
  struct Case {
    const char* what;
    std::function<void()> before;
    WebProcessEnd end;
  } cases[] = {
      {"asked for by the application", [] {}, WebProcessEnd::endedByApplication},
      {"quitting", [this] { kit->applicationWillTerminate(); }, WebProcessEnd::crashed},
      {"the service stopped",
       [this] {
         service.end();
         mainLoop.drain();
       },
       WebProcessEnd::crashed},
      {"the service stopped, its alert not shown yet", [this] { service.running = false; },
       WebProcessEnd::crashed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.entries.clear();
    application.alerts.clear();
    // Undoes what the previous case left behind: the quitting case, for one, only logs SIGTERM and
    // leaves the service marked as running.
    service.running = false;
    kit = std::make_shared<KitWindow>(platform);
    launchWithOrigin();
    c.before();
    // Taken after the preparation, which may log entries of its own, such as SIGTERM or the alert
    // about the stopped service.
    const size_t before = log.entries.size();
    kit->webContentProcessDidTerminate(c.end);
    EXPECT_EQ(log.entries.size(), before);
    EXPECT_FALSE(application.window.answer);
  }

  // Before the service announced an address nothing was loaded: the first load comes later and
  // starts a web process of its own.
  log.entries.clear();
  kit = std::make_shared<KitWindow>(platform);
  // The service runs but originReader is not called, so the lack of an address is all that keeps
  // the sheet away.
  kit->applicationDidFinishLaunching();
  kit->webContentProcessDidTerminate(WebProcessEnd::crashed);
  EXPECT_FALSE(application.window.answer);
}

// The sheet is already open when the ending begins, so the check made before showing it is not
// enough. The state has to be checked again when the user answers.
TEST_F(KitWindowTest, ReloadChosenOnceTheServiceOrTheApplicationIsEndingLoadsNothing) {
  for (bool quitting : {false, true}) {
    SCOPED_TRACE(quitting ? "quitting" : "the service stopped");
    kit = std::make_shared<KitWindow>(platform);
    launchWithOrigin();
    kit->webContentProcessDidTerminate(WebProcessEnd::crashed);
    ASSERT_EQ(log.entries.back(), kPageStopped);
    if (quitting) {
      kit->applicationWillTerminate();
    } else {
      service.end();
      mainLoop.drain();
    }
    // The ending has already logged its own entry, SIGTERM or the alert, so anything beyond this
    // count would come from the button.
    const size_t before = log.entries.size();
    application.window.close(true);
    EXPECT_EQ(log.entries.size(), before);
  }
}

TEST_F(KitWindowTest, FileRequestsOnlyFromTheWorkbenchMainFrame) {
  launchWithOrigin();
  // Cases that pass this pointer come from the window's own view. The last case passes the address
  // of the log instead, which stands for some other view.
  const void* view = application.view.identity();
  struct Case {
    const void* asking;
    RequestingFrame frame;
    bool panel;
  } cases[] = {
      {view, {true, "http://127.0.0.1:7000/", "http://127.0.0.1:7000/"}, true},
      {view, {true, "http://127.0.0.1:7000/#files", "http://127.0.0.1:7000/"}, true},
      {view, {false, "http://127.0.0.1:7000/", "http://127.0.0.1:7000/"}, false},
      {view, {true, "http://127.0.0.1:7000/auth/login", "http://127.0.0.1:7000/auth/login"}, false},
      {view, {true, "http://127.0.0.1:7000/", "http://127.0.0.1:7000/auth/login"}, false},
      {view, {true, "http://127.0.0.1:7000/", std::nullopt}, false},
      {view, {true, std::nullopt, "http://127.0.0.1:7000/"}, false},
      {&log, {true, "http://127.0.0.1:7000/", "http://127.0.0.1:7000/"}, false},
  };
  for (const Case& c : cases) {
    int answers = 0;
    // Starts with a value, so the later check for an empty answer cannot pass unless the
    // completion really ran and delivered std::nullopt.
    std::optional<std::vector<std::string>> answer{std::vector<std::string>{"x"}};
    const size_t before = log.entries.size();
    kit->runOpenPanel(requestFrom(c.asking, c.frame),
                      [&](std::optional<std::vector<std::string>> files) {
                        ++answers;
                        answer = std::move(files);
                      });
    if (c.panel) {
      EXPECT_EQ(log.entries.back(), "open panel \"Choose a File to Upload\"");
      // While the panel is open the page must wait. The answer comes when the next line plays the
      // user choosing a file.
      EXPECT_EQ(answers, 0);
      application.window.pending(std::vector<std::string>{"/tmp/a.txt"});
      EXPECT_EQ(answer, std::vector<std::string>{"/tmp/a.txt"});
    } else {
      EXPECT_EQ(log.entries.size(), before);
      EXPECT_FALSE(answer);
    }
    // Holds for both outcomes: a page gets one answer, neither none nor two. Refused requests have
    // it by the time runOpenPanel() returns, as no loop is drained here.
    EXPECT_EQ(answers, 1);
  }
}

TEST_F(KitWindowTest, PairingAsksForAJsonFileAndShowsTheImportsOutcome) {
  const std::string dataFolder = testing::TempDir() + "kit-window-pairing";
  // A folder left by an earlier run would make the later check that nothing was created fail.
  std::filesystem::remove_all(dataFolder);
  // Replaces the fixture's window with one that stores pairings in this test's own folder. The new
  // window has not launched yet, so launching follows.
  kit = std::make_shared<KitWindow>(
      platform, PairingStore{makePosixPairingFileOperations, dataFolder, &pairingFiles});
  kit->applicationDidFinishLaunching();

  // Cancelled, or nothing chosen: nothing to say, nothing made.
  for (auto answer : {std::optional<std::vector<std::string>>(),
                      std::optional<std::vector<std::string>>(std::vector<std::string>{})}) {
    kit->pairKit();
    EXPECT_EQ(log.entries.back(), "open panel \"Import Kit Pairing\" json");
    const size_t before = log.entries.size();
    application.window.pending(answer);
    EXPECT_EQ(log.entries.size(), before);
  }
  EXPECT_FALSE(std::filesystem::exists(dataFolder));

  kit->pairKit();
  // The file lies beside the data folder and is not created, so the import fails when it tries to
  // read it.
  application.window.pending(std::vector<std::string>{dataFolder + "-missing.json"});
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the entry begins with this text. The reason after the slash is checked separately.
  EXPECT_EQ(log.entries.back().rfind("sheet Could not import the kit pairing file / ", 0), 0u)
      << log.entries.back();
  // Asks GLib for the message instead of spelling it out, because the text depends on the locale.
  EXPECT_NE(log.entries.back().find(g_strerror(ENOENT)), std::string::npos);
}

TEST_F(KitWindowTest, ADroppedFileIsImportedAsIfChosenAnythingElseIsRefused) {
  const std::string dataFolder = testing::TempDir() + "kit-window-drop";
  std::filesystem::remove_all(dataFolder);
  kit = std::make_shared<KitWindow>(
      platform, PairingStore{makePosixPairingFileOperations, dataFolder, &pairingFiles});
  const std::string missing = dataFolder + "-missing.json";
  // Before the window exists nothing is taken.
  EXPECT_FALSE(kit->acceptsDrop({missing}));
  kit->applicationDidFinishLaunching();

  // One local file only: not none, not one that is no local file, not several.
  for (const Entries& refused : {Entries{}, Entries{""}, Entries{missing, missing}}) {
    EXPECT_FALSE(kit->acceptsDrop(refused)) << testing::PrintToString(refused);
    const size_t before = log.entries.size();
    // Dropping is tried even though acceptsDrop() refused, so dropFiles() must hold to the same
    // rule without relying on its caller to have asked.
    kit->dropFiles(refused);
    EXPECT_EQ(log.entries.size(), before);
  }
  EXPECT_FALSE(std::filesystem::exists(dataFolder));

  // No dialog first, then the dialog's own import and its alert.
  EXPECT_TRUE(kit->acceptsDrop({missing}));
  const size_t before = log.entries.size();
  kit->dropFiles({missing});
  // Exactly one more entry, the sheet with the outcome; an open panel would have added another.
  EXPECT_EQ(log.entries.size(), before + 1);
  // Runs the same import directly to get the expected text, so the test compares the drop with the
  // import itself and not with a copy of its wording.
  const PairingOutcome outcome =
      importPairingFile(missing, {makePosixPairingFileOperations, dataFolder, &pairingFiles});
  EXPECT_EQ(log.entries.back(), "sheet " + outcome.message + " / " + outcome.informative);
  EXPECT_NE(outcome.informative.find(g_strerror(ENOENT)), std::string::npos);
}

// Stands apart from the fixture to build a platform with no dictation parts. Without a resource
// directory the service is not launched, so no origin is ever accepted.
TEST(KitWindowBeforeOrigin, FileRequestRefused) {
  Log log;
  FakeApplication application(log);
  application.resources.reset();
  FakeService service(log);
  FakeMainLoop loop;
  ShellPlatform platform{&application, &service, &loop, {}};
  auto kit = std::make_shared<KitWindow>(platform);
  kit->applicationDidFinishLaunching();
  bool refused = false;
  // The same view, frame and addresses open a panel once an origin was announced, so the missing
  // origin is the reason for the refusal here.
  kit->runOpenPanel(requestFrom(application.view.identity(),
                                {true, "http://127.0.0.1:7000/", "http://127.0.0.1:7000/"}),
                    [&](auto files) { refused = !files; });
  // The flag starts as false and is set in the callback, so this also shows that the request was
  // answered at once and not left waiting.
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace orvelle
