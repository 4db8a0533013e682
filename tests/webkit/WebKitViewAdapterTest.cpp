// End to end: the application's web view adapter in a window, with real web processes and the
// real extension, against a delegate that records what the view reports and answers it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/webkit/TestHost.h"
#include "webkit/WebKitApi.h"
#include "webkit/WebKitViewAdapter.h"

namespace orvelle::test {
namespace {

class RecordingDelegate final : public WebViewDelegate {
 public:
  NavigationDecision decidePolicyForNavigationAction(
      const std::optional<std::string>& requested) override {
    log.push_back("navigate " + requested.value_or("(none)"));
    const bool refused = requested && requested->rfind(refusedOrigin, 0) == 0;
    return refused ? NavigationDecision::cancel : NavigationDecision::allow;
  }
  void didStartProvisionalNavigation() override { log.push_back("start"); }
  void didFinishNavigation() override { log.push_back("finish"); }
  void webContentProcessDidTerminate(WebProcessEnd end) override {
    log.push_back(end == WebProcessEnd::endedByApplication ? "end by application" : "end");
  }
  void runOpenPanel(const FileRequest& request, OpenPanelCompletion completion) override {
    requests.push_back(request);
    pending = std::move(completion);
  }
  void didReceiveScriptMessage(const PageMessage& message) override { messages.push_back(message); }

  bool posted(const std::string& text) const {
    for (const PageMessage& message : messages)
      if (message.body.text == text) return true;
    return false;
  }

  std::string refusedOrigin = "(none)";
  std::vector<std::string> log;
  std::vector<FileRequest> requests;
  OpenPanelCompletion pending;
  std::vector<PageMessage> messages;
};

// One adapter and one host for the whole run: a web context's sandbox is fixed once its first
// web process has started.
struct Run {
  struct Toolkit {
    Toolkit() { initToolkit(); }
  };
  Run()
      : delegate(std::make_shared<RecordingDelegate>()),
        adapter(delegate, ORVELLE_TEST_EXTENSION_DIRECTORY, true),
        host(WEBKIT_WEB_VIEW(adapter.widget())) {
    delegate->refusedOrigin = host.originB();
  }
  Toolkit toolkit;  // first: the view needs the display
  std::shared_ptr<RecordingDelegate> delegate;
  webkit::WebKitViewAdapter adapter;
  TestHost host;
};
Run* run = nullptr;

class RunEnvironment : public testing::Environment {
 public:
  void SetUp() override { run = new Run(); }
  void TearDown() override {
    delete run;
    run = nullptr;
  }
};
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new RunEnvironment);

// A port of 127.0.0.1 that nothing listens on: bound, then let go.
int closedPort() {
  g_autoptr(GSocket) socket =
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  g_autoptr(GInetAddress) loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  g_autoptr(GSocketAddress) any = g_inet_socket_address_new(loopback, 0);
  if (socket == nullptr || !g_socket_bind(socket, any, FALSE, nullptr)) return 1;
  g_autoptr(GSocketAddress) bound = g_socket_get_local_address(socket, nullptr);
  return g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
}

constexpr char kPost[] = "window.webkit.messageHandlers.speechInput.postMessage";

class WebKitViewAdapterTest : public testing::Test {
 protected:
  void SetUp() override {
    delegate().log.clear();
    delegate().messages.clear();
    delegate().requests.clear();
  }
  static RecordingDelegate& delegate() { return *run->delegate; }
  static webkit::WebKitViewAdapter& adapter() { return run->adapter; }
  static TestHost& host() { return run->host; }

  // Loads `address` through the adapter and waits until the delegate has been told it finished.
  static void loadAndFinish(const std::string& address) {
    delegate().log.clear();
    adapter().load(address, 30);
    ASSERT_TRUE(host().waitFor([] {
      const auto& log = delegate().log;
      return !log.empty() && log.back() == "finish";
    })) << testing::PrintToString(delegate().log);
  }
  // Waits until the page has posted `text` on "speechInput".
  static bool waitForPost(const std::string& text) {
    return host().waitFor([&] { return delegate().posted(text); });
  }
};

TEST_F(WebKitViewAdapterTest, NavigationsAreAskedAndTheAnswerIsObeyed) {
  host().serve("/", {"<!doctype html><title>workbench</title>", ""});
  const std::string workbench = host().originA() + "/";
  loadAndFinish(workbench);
  EXPECT_EQ(delegate().log, (std::vector<std::string>{"navigate " + workbench, "start", "finish"}));
  EXPECT_EQ(adapter().loadedAddress(), workbench);

  // The page moves its own address: the view knows where the document came from.
  adapter().callPageFunction("history.pushState(null, '', path)", "path", "/moved");
  ASSERT_TRUE(host().waitFor([&] { return adapter().currentAddress() != workbench; }));
  EXPECT_EQ(adapter().currentAddress(), host().originA() + "/moved");
  EXPECT_EQ(adapter().loadedAddress(), workbench);

  // Refused: the view stays where it is, and nothing starts.
  delegate().log.clear();
  adapter().load(host().originB() + "/", 30);
  host().settle(0.5);
  EXPECT_EQ(delegate().log, (std::vector<std::string>{"navigate " + host().originB() + "/"}));
  EXPECT_EQ(adapter().loadedAddress(), workbench);

  // A page's own navigation is asked too.
  delegate().log.clear();
  adapter().callPageFunction("location.href = address", "address", host().originB() + "/away");
  ASSERT_TRUE(host().waitFor([] { return !delegate().log.empty(); }));
  host().settle(0.3);
  EXPECT_EQ(delegate().log, (std::vector<std::string>{"navigate " + host().originB() + "/away"}));
  EXPECT_EQ(adapter().loadedAddress(), workbench);

  // A load that fails (nothing listens at the address) has started but does not finish.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closedPort()) + "/";
  delegate().log.clear();
  adapter().load(nowhere, 30);
  ASSERT_TRUE(host().waitFor([] { return delegate().log.size() >= 2; }));
  host().settle(0.5);
  EXPECT_EQ(delegate().log, (std::vector<std::string>{"navigate " + nowhere, "start"}));
}

TEST_F(WebKitViewAdapterTest, PageFunctionsRunInThePageAndItsMessagesComeBack) {
  host().serve("/", {"<!doctype html><title>workbench</title>", ""});
  const std::string workbench = host().originA() + "/";
  loadAndFinish(workbench);
  const std::string text = "dictated \"quoted\" \\ and ünïcode";
  adapter().callPageFunction(std::string(kPost) + "(text)", "text", text);
  ASSERT_TRUE(waitForPost(text));
  const PageMessage& message = delegate().messages.back();
  EXPECT_EQ(message.name, "speechInput");
  EXPECT_EQ(message.webView, adapter().identity());
  EXPECT_TRUE(message.isMainFrame);
  EXPECT_EQ(message.loadedAddress, workbench);
}

TEST_F(WebKitViewAdapterTest, AFileRequestCarriesItsActivationAndGetsExactlyOneAnswer) {
  host().serve("/files", {std::string("<!doctype html><body style='margin:0'>"
                                      "<input type=file id=f style='position:absolute;left:0;top:0;"
                                      "width:200px;height:50px'><script>"
                                      "f.onchange = () => ") +
                              kPost + "('chose ' + f.files[0].name);" + "f.oncancel = () => " +
                              kPost + "('cancelled');" + kPost + "('ready');</script>",
                          ""});
  const std::string page = host().originA() + "/files";
  loadAndFinish(page);
  ASSERT_TRUE(waitForPost("ready"));

  host().clickAt(20, 25);
  ASSERT_TRUE(host().waitFor([] { return !delegate().requests.empty(); }));
  const FileRequest& request = delegate().requests.back();
  EXPECT_EQ(request.webView, adapter().identity());
  ASSERT_TRUE(request.lastActivation);
  EXPECT_TRUE(request.lastActivation->frame.isMainFrame);
  EXPECT_TRUE(request.lastActivation->opensChooser);
  EXPECT_EQ(request.lastActivation->frame.loadedAddress, page);
  EXPECT_GE(request.time, request.lastActivation->time);
  EXPECT_FALSE(request.pressUnaccounted);

  const std::string path = testing::TempDir() + "kit-upload.txt";
  std::ofstream(path) << "contents";
  delegate().pending(std::vector<std::string>{path});
  EXPECT_TRUE(waitForPost("chose kit-upload.txt"));

  // A second request, let go unanswered: the page is told it was cancelled, and the next one
  // is asked again.
  host().clickAt(20, 25);
  ASSERT_TRUE(host().waitFor([] { return delegate().requests.size() == 2; }));
  delegate().pending = nullptr;
  EXPECT_TRUE(waitForPost("cancelled"));
  host().clickAt(20, 25);
  ASSERT_TRUE(host().waitFor([] { return delegate().requests.size() == 3; }));
  delegate().pending(std::nullopt);
  std::remove(path.c_str());
}

// Last: it ends the web process.
TEST_F(WebKitViewAdapterTest, ZEndOfTheWebProcessIsReported) {
  host().serve("/", {"<!doctype html><title>workbench</title>", ""});
  loadAndFinish(host().originA() + "/");
  webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(adapter().widget()));
  ASSERT_TRUE(host().waitFor([] {
    const auto& log = delegate().log;
    return !log.empty() && log.back() == "end by application";
  }));
  EXPECT_FALSE(adapter().loadedAddress());
}

}  // namespace
}  // namespace orvelle::test
