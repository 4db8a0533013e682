// End to end: real WebKitGTK web processes load the extension and the page channel delivers
// what pages in various frames post, with the facts about the sending frame.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/webext/TestHost.h"

namespace orvelle::test {
namespace {

using Kind = PageMessageBody::Kind;

// A child frame that posts its own query text once it runs.
constexpr char kChild[] =
    "<!doctype html><script>"
    "webkit.messageHandlers.speechInput.postMessage(location.search.slice(1));"
    "</script>";

// The two origin fields are filled or left empty together: a sender with a host must report
// protocol http and that port, a sender without one must report no protocol, host or port at all.
struct ExpectedSender {
  bool isMainFrame;
  std::string frameAddress;
  std::optional<std::string> host;  // absent: an opaque origin
  std::optional<int> port;
};

int portOf(const std::string& origin) { return std::stoi(origin.substr(origin.rfind(':') + 1)); }

class FrameFactsTest : public testing::Test {
 protected:
  // One host serves the whole suite, so the tests share its log and served pages instead of
  // starting afresh.
  static void SetUpTestSuite() { host = new TestHost(); }
  static void TearDownTestSuite() {
    delete host;
    host = nullptr;
  }

  // Gives the first text message in log order that matches both handler name and text, or null.
  // The pointer leads into host->log, so it must be used before the log changes.
  static const PageMessage* find(const std::string& name, const std::string& text) {
    for (const auto& event : host->log)
      if (event.kind == HostEvent::Kind::message && event.message.name == name &&
          event.message.body.kind == Kind::text && event.message.body.text == text)
        return &event.message;
    return nullptr;
  }

  static void expectSender(const PageMessage& message, const ExpectedSender& expected) {
    EXPECT_EQ(message.isMainFrame, expected.isMainFrame);
    EXPECT_EQ(message.frameAddress, expected.frameAddress);
    EXPECT_NE(message.webView, nullptr);
    if (expected.host) {
      EXPECT_EQ(message.securityOrigin.protocol, "http");
      EXPECT_EQ(message.securityOrigin.host, expected.host);
      EXPECT_EQ(message.securityOrigin.port, expected.port);
    } else {
      EXPECT_FALSE(message.securityOrigin.protocol);
      EXPECT_FALSE(message.securityOrigin.host);
      EXPECT_FALSE(message.securityOrigin.port);
    }
  }

  static TestHost* host;
};

TestHost* FrameFactsTest::host = nullptr;

TEST_F(FrameFactsTest, EveryFrameReportsItsOwnFacts) {
  // {A} and {B} become the host's two origins. The sandboxed frame lacks allow-same-origin, which
  // is what makes its origin opaque.
  host->serve("/frames", {R"(<!doctype html>
<script>
  webkit.messageHandlers.speechInput.postMessage('main');
  webkit.messageHandlers.toggleFullscreen.postMessage('toggle');
</script>
<iframe src="{A}/child?same"></iframe>
<iframe src="{B}/child?cross"></iframe>
<iframe sandbox="allow-scripts" src="{A}/child?sandboxed"></iframe>
<iframe srcdoc="<script>webkit.messageHandlers.speechInput.postMessage('srcdoc')</script>"></iframe>
<script>
  onload = () => webkit.messageHandlers.speechInput.postMessage('loaded');
</script>)",
                          {}});
  for (const char* query : {"same", "cross", "sandboxed"})
    host->serve(std::string("/child?") + query, {kChild, {}});
  host->load(host->originA() + "/frames");
  // The load event waits for the iframes, so their scripts have posted by the time "loaded"
  // arrives and one wait is enough.
  ASSERT_TRUE(host->waitForText("loaded"));

  const int a = portOf(host->originA());
  const int b = portOf(host->originB());
  struct Row {
    std::string name, text;
    ExpectedSender sender;
  };
  const std::vector<Row> rows = {
      {"speechInput", "main", {true, host->originA() + "/frames", "127.0.0.1", a}},
      {"toggleFullscreen", "toggle", {true, host->originA() + "/frames", "127.0.0.1", a}},
      {"speechInput", "same", {false, host->originA() + "/child?same", "127.0.0.1", a}},
      {"speechInput", "cross", {false, host->originB() + "/child?cross", "127.0.0.1", b}},
      {"speechInput", "sandboxed", {false, host->originA() + "/child?sandboxed", {}, {}}},
      {"speechInput", "srcdoc", {false, "about:srcdoc", "127.0.0.1", a}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const PageMessage* message = find(row.name, row.text);
    ASSERT_NE(message, nullptr);
    expectSender(*message, row.sender);
  }
  // Six rows and "loaded" make 7, so a message delivered twice shows up here even when the rows
  // above match.
  EXPECT_EQ(host->messages().size(), rows.size() + 1);  // and "loaded"
}

// The sandbox policy given in the second field of the response takes the top-level document's
// origin away, though it still reports its address on the server.
TEST_F(FrameFactsTest, SandboxedMainDocumentHasAnOpaqueOrigin) {
  host->serve("/csp", {"<!doctype html><script>"
                       "webkit.messageHandlers.speechInput.postMessage('csp');"
                       "</script>",
                       "sandbox allow-scripts"});
  host->load(host->originA() + "/csp");
  ASSERT_TRUE(host->waitForText("csp"));
  expectSender(*find("speechInput", "csp"), {true, host->originA() + "/csp", {}, {}});
}

}  // namespace
}  // namespace orvelle::test
