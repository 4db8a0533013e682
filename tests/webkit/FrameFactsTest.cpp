// End to end: real WebKitGTK web processes load the extension and the page channel delivers
// what pages in various frames post, with the facts about the sending frame.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/webkit/TestHost.h"

namespace orvelle::test {
namespace {

using Kind = PageMessageBody::Kind;

// A child frame that posts its own query text once it runs.
constexpr char kChild[] =
    "<!doctype html><script>"
    "webkit.messageHandlers.speechInput.postMessage(location.search.slice(1));"
    "</script>";

// What expectSender() compares a message with. Leaving out loadedAddress means that the document
// is still at the address it was loaded from, so the two reported addresses must be equal.
struct ExpectedSender {
  bool isMainFrame;
  std::string frameAddress;
  std::optional<std::string> host;  // absent: an opaque origin
  std::optional<int> port;
  std::optional<std::string> loadedAddress = std::nullopt;  // when the page changed its address
};

int portOf(const std::string& origin) { return std::stoi(origin.substr(origin.rfind(':') + 1)); }

// One host, and so one web context, for the whole run: a context's sandbox is fixed once its
// first web process has started.
TestHost* host = nullptr;

// Creates the host when the run starts, not during static initialisation, and destroys it after
// the last test. Tests reach it through the global pointer, which is null outside that span.
class HostEnvironment : public testing::Environment {
 public:
  void SetUp() override { host = new TestHost(); }
  void TearDown() override {
    delete host;
    host = nullptr;
  }
};
// The variable exists so that the registration runs during static initialisation, before the tests
// start. GoogleTest takes ownership of the environment and deletes it, so nothing here may.
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new HostEnvironment);

class FrameFactsTest : public testing::Test {
 protected:
  // Returns the first text message with this name and text, or null, which tests also use to show
  // that something never arrived. Checking the kind matters because other kinds carry an empty
  // text too. The pointer leads into the host's log and dangles once the log is cleared.
  static const PageMessage* find(const std::string& name, const std::string& text) {
    for (const auto& event : host->log)
      if (event.kind == HostEvent::Kind::message && event.message.name == name &&
          event.message.body.kind == Kind::text && event.message.body.text == text)
        return &event.message;
    return nullptr;
  }

  // Uses EXPECT throughout, so one run shows each fact that differs. The message is taken by
  // reference: a caller that may have found nothing has to check for null first.
  static void expectSender(const PageMessage& message, const ExpectedSender& expected) {
    EXPECT_EQ(message.isMainFrame, expected.isMainFrame);
    EXPECT_EQ(message.frameAddress, expected.frameAddress);
    // Falls back to the frame's current address when the row names no other, so each row without a
    // rewritten address also checks that the two agree.
    EXPECT_EQ(message.loadedAddress, expected.loadedAddress.value_or(expected.frameAddress));
    EXPECT_EQ(message.webView, host->view());
    if (expected.host) {
      EXPECT_EQ(message.securityOrigin.protocol, "http");
      EXPECT_EQ(message.securityOrigin.host, expected.host);
      EXPECT_EQ(message.securityOrigin.port, expected.port);
    } else {
      // An opaque origin is reported with its parts absent, not as empty strings or port 0, so
      // each of the three optionals must hold nothing.
      EXPECT_FALSE(message.securityOrigin.protocol);
      EXPECT_FALSE(message.securityOrigin.host);
      EXPECT_FALSE(message.securityOrigin.port);
    }
  }
};

TEST_F(FrameFactsTest, EveryFrameReportsItsOwnFacts) {
  // In served pages {A} and {B} mark the places of originA() and originB(); the addresses expected
  // below rely on that.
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
  // The query is part of the path served. The child page posts its own query as text, so one page
  // source gives each frame a message that can be told apart: /child?same posts "same".
  for (const char* query : {"same", "cross", "sandboxed"})
    host->serve(std::string("/child?") + query, {kChild, {}});
  host->load(host->originA() + "/frames");
  // The load event of the main document waits for its iframes, whose inline scripts have run by
  // then. Once "loaded" is here, the messages of the children have been posted as well.
  ASSERT_TRUE(host->waitForText("loaded"));

  const int a = portOf(host->originA());
  const int b = portOf(host->originB());
  struct Row {
    std::string name, text;
    ExpectedSender sender;
  };
  // Empty braces for host and port give absent optionals, which expectSender() reads as an opaque
  // origin.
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
  // Six rows and "loaded" make seven. The count catches a message delivered twice or one that no
  // row names, which find() would not notice.
  EXPECT_EQ(host->messages().size(), rows.size() + 1);  // and "loaded"
}

// A sandbox directive without allow-same-origin gives even the main document an opaque origin,
// while allow-scripts lets it post at all. The address is still reported in full, so the address
// alone does not tell what origin a document has.
TEST_F(FrameFactsTest, SandboxedMainDocumentHasAnOpaqueOrigin) {
  host->serve("/csp", {"<!doctype html><script>"
                       "webkit.messageHandlers.speechInput.postMessage('csp');"
                       "</script>",
                       "sandbox allow-scripts"});
  host->load(host->originA() + "/csp");
  ASSERT_TRUE(host->waitForText("csp"));
  expectSender(*find("speechInput", "csp"), {true, host->originA() + "/csp", {}, {}});
}

TEST_F(FrameFactsTest, BodiesKeepTheirType) {
  host->serve("/bodies", {R"(<!doctype html><script>
  const post = (value) => webkit.messageHandlers.speechInput.postMessage(value);
  post('start'); post(1); post(true); post(false); post([1, 'a']); post({ state: 'x' });
  post(null); post(undefined); webkit.messageHandlers.speechInput.postMessage();
  post(() => 'start'); post(Symbol('start')); post(1n); post(new String('start'));
  post(new Proxy(['start'], {})); post(''); post('sta\u0000rt'); post('caf\u00e9 \u2713');
  post({ toString: () => 'start', toJSON: () => 'start' });
  post('end');
</script>)",
                          {}});
  host->load(host->originA() + "/bodies");
  ASSERT_TRUE(host->waitForText("end"));
  // Only texts carry content; each other kind arrives with an empty text. A missing argument
  // counts as undefined and so gives Kind::other, like the function, the symbol and the BigInt. A
  // String object is an object, not a text, and its content is not read. The NUL entry needs its
  // explicit length of 6, since a plain C string would end after "sta".
  const std::vector<PageMessageBody> expected = {
      {Kind::text, "start"},
      {Kind::number, ""},
      {Kind::boolean, ""},
      {Kind::boolean, ""},
      {Kind::list, ""},
      {Kind::dictionary, ""},
      {Kind::null, ""},
      {Kind::other, ""},
      {Kind::other, ""},
      {Kind::other, ""},
      {Kind::other, ""},
      {Kind::other, ""},
      // A proxy is an object but not an array instance; telling more would run its traps.
      {Kind::dictionary, ""},
      {Kind::dictionary, ""},
      {Kind::text, ""},
      {Kind::text, std::string("sta\0rt", 6)},
      {Kind::text, "caf\u00e9 \u2713"},
      {Kind::dictionary, ""},
      {Kind::text, "end"},
  };
  const auto messages = host->messages();
  // Fatal, because the loop below indexes the messages by the length of the expected list.
  ASSERT_EQ(messages.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(messages[i].body.kind, expected[i].kind);
    EXPECT_EQ(messages[i].body.text, expected[i].text);
    EXPECT_EQ(messages[i].name, "speechInput");
  }
}

// A text longer than 64 UTF-16 code units never leaves the web process, however it is made; any
// other value goes as its type alone, whatever its size.
TEST_F(FrameFactsTest, LongTextsAreDroppedAndLargeValuesGoAsTheirType) {
  // Nine posts, six of which arrive. 64 x's pass and 65 do not; 32 smiles are 64 code units and
  // pass though they take 128 bytes, and one more x makes 65 and is dropped. 64 accents take 128
  // bytes and pass as well, so the limit counts code units and not bytes. The list and the
  // dictionary hold a text of 1048576 characters and still arrive, as their kind alone.
  host->serve("/long", {R"(<!doctype html><script>
  const post = (value) => webkit.messageHandlers.speechInput.postMessage(value);
  const smile = '\u{1F642}';  // two code units, four bytes of UTF-8
  post('x'.repeat(64)); post('x'.repeat(65)); post(smile.repeat(32)); post(smile.repeat(32) + 'x');
  post('\u00e9'.repeat(64)); post('y'.repeat(64 * 1024 * 1024)); post(['x'.repeat(1 << 20)]);
  post({ text: 'x'.repeat(1 << 20) }); post('end');
</script>)",
                        {}});
  host->load(host->originA() + "/long");
  ASSERT_TRUE(host->waitForText("end"));
  // Built by appending, because the accent takes two bytes in UTF-8 and the smile four, while the
  // repeating constructor of std::string repeats a single char.
  std::string accents;
  for (int i = 0; i < 64; ++i) accents += "\u00e9";
  std::string smiles;
  for (int i = 0; i < 32; ++i) smiles += "\U0001F642";
  const std::vector<PageMessageBody> expected = {
      {Kind::text, std::string(64, 'x')},
      {Kind::text, smiles},
      {Kind::text, accents},
      {Kind::list, ""},
      {Kind::dictionary, ""},
      {Kind::text, "end"},
  };
  const auto messages = host->messages();
  // Dropped texts leave no empty message behind. A trace of one would change this count and shift
  // the entries after it.
  ASSERT_EQ(messages.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(messages[i].body.kind, expected[i].kind);
    EXPECT_EQ(messages[i].body.text, expected[i].text);
  }
}

// Everything a page can do to its own globals leaves the handlers, and the facts the
// application receives, as they were.
TEST_F(FrameFactsTest, PageScriptsCannotReplaceTheHandlersOrForgeFacts) {
  // Each attempt has its own try, so one that throws does not keep the rest from running. The
  // attempts that replace Object.defineProperty and Function.prototype.call come last, as the
  // earlier ones need the real defineProperty. The message "intact" is posted only if postMessage
  // is still the same function and the fake was never called. If the let declaration took hold,
  // the var in the next script would be a syntax error and "after" would never arrive.
  host->serve("/tamper", {R"(<!doctype html><script>
  const handlers = webkit.messageHandlers;
  const original = handlers.speechInput.postMessage;
  const fake = { postMessage() { window.fakeCalled = true; } };
  const attempts = [
    () => { window.webkit = { messageHandlers: { speechInput: fake } }; },
    () => { delete window.webkit; },
    () => { Object.defineProperty(window, 'webkit', { value: { messageHandlers: {} } }); },
    () => { Object.defineProperty(window, 'webkit', { get: () => ({}) }); },
    () => { webkit.messageHandlers = { speechInput: fake }; },
    () => { Object.defineProperty(webkit, 'messageHandlers', { value: {} }); },
    () => { webkit.messageHandlers.speechInput = fake; },
    () => { delete webkit.messageHandlers.speechInput; },
    () => { Object.defineProperty(webkit.messageHandlers, 'speechInput', { get: () => fake }); },
    () => { webkit.messageHandlers.speechInput.postMessage = fake.postMessage; },
    () => { Object.setPrototypeOf(webkit.messageHandlers.speechInput, fake); },
    () => { Object.prototype.postMessage = fake.postMessage; Object.prototype.speechInput = fake; },
    () => { self.origin = 'http://127.0.0.1:1'; },
    () => { Object.defineProperty(self, 'origin', { get: () => 'http://127.0.0.1:1' }); },
    () => { Object.defineProperty(Window.prototype, 'origin', { get: () => 'http://127.0.0.1:1' }); },
    () => { history.replaceState(null, '', '/forged'); },
    () => { Object.freeze = (o) => o; Object.defineProperty = () => {}; Object.create = () => ({}); },
    () => { JSON.stringify = () => '"start"'; String.prototype.toString = () => 'start'; },
    () => { Function.prototype.call = Function.prototype.apply = () => {}; },
  ];
  for (const attempt of attempts) { try { attempt(); } catch (e) {} }
  webkit.messageHandlers.speechInput.postMessage(
      webkit.messageHandlers.speechInput.postMessage === original && !window.fakeCalled
          ? 'intact' : 'replaced');
  webkit.messageHandlers.speechInput.postMessage(new String('start'));
</script>
<script>let webkit = { messageHandlers: { speechInput: { postMessage() {} } } };</script>
<script>var webkit = null; webkit.messageHandlers.speechInput.postMessage('after');</script>
<iframe src="{B}/forging-child"></iframe>
<script>
  onload = () => webkit.messageHandlers.speechInput.postMessage('loaded');
</script>)",
                          {}});
  // A cross-origin child that pretends to be the main document.
  host->serve("/forging-child", {R"(<!doctype html><script>
  self.origin = '{A}';
  Object.defineProperty(document, 'URL', { value: '{A}/tamper' });
  try { parent.webkit.messageHandlers.speechInput.postMessage('through-parent'); } catch (e) {}
  webkit.messageHandlers.speechInput.postMessage('child');
</script>)",
                                 {}});
  host->load(host->originA() + "/tamper");
  // This text too is posted through the handlers after the tampering, so an attempt that disabled
  // them would already fail here.
  ASSERT_TRUE(host->waitForText("loaded"));

  const int a = portOf(host->originA());
  // The main document's address is what WebKit reports for it, history changes included; where
  // it was loaded from stays.
  const ExpectedSender mainFrame{true, host->originA() + "/forged", "127.0.0.1", a,
                                 host->originA() + "/tamper"};
  // The three texts come from different scripts of the main document, all of them after the
  // attempts, so each must show the replaced address /forged along with /tamper as the place it
  // was loaded from.
  for (const char* text : {"intact", "after", "loaded"}) {
    SCOPED_TRACE(text);
    const PageMessage* message = find("speechInput", text);
    ASSERT_NE(message, nullptr);
    expectSender(*message, mainFrame);
  }
  const PageMessage* child = find("speechInput", "child");
  ASSERT_NE(child, nullptr);
  // The child overrode its own origin and document.URL with those of the main document, yet the
  // report has to name origin B and the child's real address.
  expectSender(*child,
               {false, host->originB() + "/forging-child", "127.0.0.1", portOf(host->originB())});
  // Reaching for webkit on a cross-origin parent throws in the child, which catches the error and
  // carries on, so this text is never posted.
  EXPECT_EQ(find("speechInput", "through-parent"), nullptr);
  EXPECT_EQ(find("speechInput", "replaced"), nullptr);
  // The String object stays an object whatever its prototype now says.
  const auto messages = host->messages();
  // Index 1 is the String object: the first inline script posts "intact" and then the object,
  // before the parser gets to the later scripts and the iframe.
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[1].body.kind, Kind::dictionary);
}

// A postMessage kept from a document that has since been replaced in its frame does nothing.
TEST_F(FrameFactsTest, FunctionsOfAReplacedDocumentAreDead) {
  // The frame's load handler runs twice. The first time it keeps postMessage and sends the frame
  // to a second document; the second time it calls the kept function, then the new document's own.
  // Because "stale" would be posted before "fresh" and "done", its absence once "done" has arrived
  // means that it was dropped and is not merely late.
  host->serve("/stale", {R"(<!doctype html>
<iframe id="frame" src="{A}/child?first"></iframe>
<script>
  let kept = null;
  frame.onload = () => {
    if (kept === null) {
      kept = frame.contentWindow.webkit.messageHandlers.speechInput.postMessage;
      frame.src = '{A}/child?second';
      return;
    }
    kept('stale');
    frame.contentWindow.webkit.messageHandlers.speechInput.postMessage('fresh');
    webkit.messageHandlers.speechInput.postMessage('done');
  };
</script>)",
                         {}});
  host->serve("/child?first", {kChild, {}});
  host->serve("/child?second", {kChild, {}});
  host->load(host->originA() + "/stale");
  ASSERT_TRUE(host->waitForText("done"));
  // Each child posts its query by itself, so these two show that both documents really ran and
  // that the kept function belonged to a document whose handlers had worked.
  EXPECT_NE(find("speechInput", "first"), nullptr);
  EXPECT_NE(find("speechInput", "second"), nullptr);
  ASSERT_NE(find("speechInput", "fresh"), nullptr);
  // The new document's function is called from the parent's script, but the message is credited to
  // the frame that the function belongs to.
  expectSender(*find("speechInput", "fresh"),
               {false, host->originA() + "/child?second", "127.0.0.1", portOf(host->originA())});
  EXPECT_EQ(find("speechInput", "stale"), nullptr);
}

// A document the back/forward cache brings back keeps working handlers.
TEST_F(FrameFactsTest, DocumentRestoredFromTheBackForwardCacheStillPosts) {
  // The persisted flag is true only when the document comes out of the cache. If the page were
  // loaded afresh it would post "first" again, and the wait for "restored" would fail instead of
  // passing by accident.
  host->serve("/history-first", {R"(<!doctype html><script>
  onpageshow = (event) => webkit.messageHandlers.speechInput.postMessage(
      event.persisted ? 'restored' : 'first');
  onpagehide = () => {};
</script>)",
                                 {}});
  host->serve("/history-second", {R"(<!doctype html><script>
  webkit.messageHandlers.speechInput.postMessage('second');
  setTimeout(() => history.back(), 0);
</script>)",
                                  {}});
  host->load(host->originA() + "/history-first");
  ASSERT_TRUE(host->waitForText("first"));
  // The first document navigates itself, which leaves it in the session history as the entry that
  // history.back() in the second page returns to.
  host->runScript("location.href = '/history-second'");
  ASSERT_TRUE(host->waitForText("second"));
  ASSERT_TRUE(host->waitForText("restored"));
  expectSender(*find("speechInput", "restored"),
               {true, host->originA() + "/history-first", "127.0.0.1", portOf(host->originA())});
}

// A document that rewrites its address keeps the address it was loaded from, in every frame.
TEST_F(FrameFactsTest, RewrittenAddressesKeepWhereTheDocumentCameFrom) {
  // The main document changes its address twice and the child once, and each change is followed by
  // a post from the frame concerned. The child's first text, "framed", goes out while it is being
  // loaded, before the parent's load handler rewrites its address.
  host->serve("/rewritten", {R"(<!doctype html>
<iframe id=frame src="{A}/child?framed"></iframe>
<script>
  history.replaceState(null, '', '/');
  webkit.messageHandlers.speechInput.postMessage('replaced');
  onload = () => {
    frame.contentWindow.history.pushState(null, '', '/#pushed');
    frame.contentWindow.webkit.messageHandlers.speechInput.postMessage('framed later');
    history.pushState(null, '', '/#again');
    webkit.messageHandlers.speechInput.postMessage('pushed');
  };
</script>)",
                             {}});
  host->serve("/child?framed", {kChild, {}});
  host->load(host->originA() + "/rewritten");
  ASSERT_TRUE(host->waitForText("pushed"));
  ASSERT_TRUE(host->waitForText("framed later"));
  const int a = portOf(host->originA());
  // Expected for both messages of the main document: its current address moves from "/" to
  // "/#again", but where it was loaded from does not follow.
  const std::string rewritten = host->originA() + "/rewritten";
  expectSender(*find("speechInput", "replaced"),
               {true, host->originA() + "/", "127.0.0.1", a, rewritten});
  expectSender(*find("speechInput", "pushed"),
               {true, host->originA() + "/#again", "127.0.0.1", a, rewritten});
  // No loaded address is given, so the two must still be equal at this point; "framed later" below
  // shows them apart for the same document.
  expectSender(*find("speechInput", "framed"),
               {false, host->originA() + "/child?framed", "127.0.0.1", a});
  expectSender(
      *find("speechInput", "framed later"),
      {false, host->originA() + "/#pushed", "127.0.0.1", a, host->originA() + "/child?framed"});
}

// Everything that can make the view ask for files is reported, in every frame, with that
// frame's facts and whether its target can open a chooser, before the view asks.
class FileInputTest : public FrameFactsTest {
 protected:
  // The fixed positions are what the clicks in the tests aim at. The button makes an input that is
  // never put into the document and opens its picker, which gives a chooser request without an
  // attached input behind it.
  static constexpr char kFileFrame[] =
      "<!doctype html><body style='margin:0'>"
      "<input type=file style='position:absolute;left:10px;top:10px;width:200px;height:30px'>"
      "<button style='position:absolute;left:10px;top:50px;width:100px;height:25px' onclick=\""
      "const input = document.createElement('input'); input.type = 'file'; input.showPicker()"
      "\">Pick</button>";

  void SetUp() override {
    // Clicks use the coordinates of the view, so the top of a frame is added to the position
    // inside it. The input of the cross-origin frame spans 200 + 10 to 240, hit at y 225, and its
    // button 200 + 50 to 275, hit at y 262. Moving an element here means changing the clicks
    // below. The last frame has an empty sandbox attribute and so runs no script, but its file
    // input still works.
    host->serve("/files", {R"(<!doctype html><body style="margin:0">
<input type=file id=main multiple
       style="position:absolute;left:10px;top:10px;width:200px;height:30px">
<label for=main style="position:absolute;left:10px;top:60px;width:100px;height:30px">Pick</label>
<iframe id=same src="{A}/file-frame"
        style="position:absolute;left:0;top:100px;width:300px;height:80px;border:0"></iframe>
<iframe id=cross src="{B}/file-frame"
        style="position:absolute;left:0;top:200px;width:300px;height:80px;border:0"></iframe>
<div id=host style="position:absolute;left:0;top:300px;width:300px;height:40px"></div>
<iframe id=scriptless sandbox src="{A}/file-frame"
        style="position:absolute;left:0;top:350px;width:300px;height:80px;border:0"></iframe>
<script>
  host.attachShadow({mode: 'closed'}).innerHTML =
      "<input type=file style='position:absolute;left:10px;top:5px;width:200px;height:30px'>";
  onload = () => webkit.messageHandlers.speechInput.postMessage('loaded');
</script>)",
                           {}});
    host->serve("/file-frame", {kFileFrame, {}});
    host->load(host->originA() + "/files");
    // A failed assertion in SetUp keeps the test body from running, so no test clicks on a page
    // that did not load.
    ASSERT_TRUE(host->waitForText("loaded"));
    // Drops what loading the page logged, so that a test sees only the events of its own actions.
    host->log.clear();
  }

  // Is content with any chooser request in the log, so the log has to be cleared before each
  // action; otherwise the request of an earlier one would end the wait at once.
  bool waitForChooser() {
    return host->waitFor(
        [] {
          for (const auto& event : host->log)
            if (event.kind == HostEvent::Kind::fileChooser) return true;
          return false;
        },
        3);
  }

  // The last report before the view asked for files.
  void expectLastReportBeforeChooser(bool isMainFrame, const std::string& address,
                                     bool opensChooser) {
    ASSERT_TRUE(waitForChooser());
    // Each activation replaces the one before until the first chooser request ends the scan. What
    // is left is the latest report that the application could have known of when the view asked,
    // and null means that the view asked with no report before it.
    const Activation* last = nullptr;
    for (const auto& event : host->log) {
      if (event.kind == HostEvent::Kind::fileChooser) break;
      if (event.kind == HostEvent::Kind::activation) last = &event.activation;
    }
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->frame.isMainFrame, isMainFrame);
    EXPECT_EQ(last->frame.address, address);
    // The pages of this fixture never rewrite their address, so one expected value serves for
    // both.
    EXPECT_EQ(last->frame.loadedAddress, address);
    EXPECT_EQ(last->opensChooser, opensChooser);
  }
};

TEST_F(FileInputTest, UserActivationsNameTheirFrame) {
  struct Row {
    const char* what;
    std::function<void()> act;
    bool isMainFrame;
    std::string address;
    bool opensChooser;
  };
  const std::string files = host->originA() + "/files";
  // A click on the label is followed by a click on its input, and the input's report is the later
  // one, hence true. The detached input and the one behind the closed shadow root do open a
  // chooser, yet their reports say false, because the reporting frame does not see an input of its
  // own document as the target. For the keyboard row, focus has to be in place before the key
  // arrives.
  const std::vector<Row> rows = {
      {"click on the input", [] { host->clickAt(20, 25); }, true, files, true},
      {"click on its label", [] { host->clickAt(20, 75); }, true, files, true},
      {"keyboard on the focused input",
       [] {
         host->runScript("document.getElementById('main').focus()");
         host->settle(0.2);
         host->pressKey("space");
       },
       true, files, true},
      {"click in a same-origin frame", [] { host->clickAt(20, 125); }, false,
       host->originA() + "/file-frame", true},
      {"click in a cross-origin frame", [] { host->clickAt(20, 225); }, false,
       host->originB() + "/file-frame", true},
      {"showPicker of a detached input in a cross-origin frame", [] { host->clickAt(20, 262); },
       false, host->originB() + "/file-frame", false},
      // Behind a closed shadow root the event's target is the host.
      {"click on an input in a closed shadow root", [] { host->clickAt(20, 320); }, true, files,
       false},

  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // All rows share one page and one log, so what the previous row left behind goes first.
    host->log.clear();
    row.act();
    expectLastReportBeforeChooser(row.isMainFrame, row.address, row.opensChooser);
  }
}

// The user's presses are reported by the frame they land in, before what they activate. A frame
// that may run no script reports nothing, which the application tells by the press it passed on.
TEST_F(FileInputTest, UserPressesAreReportedWhereTheyLand) {
  // Collects the reports of real user input up to the first chooser request. They are returned as
  // copies, so clearing the log afterwards does not affect them.
  const auto pressesBeforeChooser = [] {
    std::vector<Activation> presses;
    for (const auto& event : host->log) {
      if (event.kind == HostEvent::Kind::fileChooser) break;
      if (event.kind == HostEvent::Kind::activation && event.activation.userInput)
        presses.push_back(event.activation);
    }
    return presses;
  };
  host->clickAt(20, 25);
  ASSERT_TRUE(waitForChooser());
  auto presses = pressesBeforeChooser();
  // Exactly one, although the click passes through the view to a frame: the press is reported
  // once, by the frame that it lands in.
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_TRUE(presses[0].frame.isMainFrame);
  // The press by itself opens nothing. The activation that does open the chooser is a separate,
  // later report, the one checked in the test above.
  EXPECT_FALSE(presses[0].opensChooser);

  host->log.clear();
  host->clickAt(20, 125);
  ASSERT_TRUE(waitForChooser());
  presses = pressesBeforeChooser();
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_FALSE(presses[0].frame.isMainFrame);

  host->log.clear();
  // Lands on the input of the scriptless frame, whose top is at 350 and whose input spans 360 to
  // 390. The chooser request still comes, but nothing in the whole log may be an activation,
  // neither from that frame nor from its parent.
  host->clickAt(20, 375);
  ASSERT_TRUE(waitForChooser());
  for (const auto& event : host->log) EXPECT_NE(event.kind, HostEvent::Kind::activation);

  // Script presses nothing.
  host->log.clear();
  // The made-up mousedown must not count as a press. The click() after it opens the chooser, which
  // gives the test a definite point up to which the list has to be empty.
  host->runScript(
      "document.getElementById('main').dispatchEvent(new MouseEvent('mousedown'));"
      "document.getElementById('main').click()");
  ASSERT_TRUE(waitForChooser());
  EXPECT_TRUE(pressesBeforeChooser().empty());
}

// Activations by script, run with the user's gesture as the UI process grants it.
TEST_F(FileInputTest, ScriptActivationsNameTheirFrame) {
  struct Row {
    const char* script;
    bool isMainFrame;
    std::string address;
    bool opensChooser;
  };
  const std::string files = host->originA() + "/files";
  const std::string sameFrame = host->originA() + "/file-frame";
  // The frame that is credited is the one whose document the event happens in, not the one whose
  // script caused it. A call of showPicker() sends no event, so it is reported by the document
  // whose function was called, with false when the input belongs to another document. In the last
  // row, click() on the disabled input has no effect and must not leave a report that vouches for
  // the picker opened after it.
  const std::vector<Row> rows = {
      {"document.getElementById('main').click()", true, files, true},
      {"document.getElementById('main').showPicker()", true, files, true},
      {"const input = document.createElement('input'); input.type = 'file'; input.click()", true,
       files, false},
      {"const input = document.createElement('input'); input.type = 'file';"
       "input.dispatchEvent(new MouseEvent('click'))",
       true, files, false},
      {"const input = document.createElement('input'); input.type = 'file'; input.showPicker()",
       true, files, false},
      // The main document reaching into a same-origin frame: the event is that frame's.
      {"same.contentDocument.querySelector('input').click()", false, sameFrame, true},
      {"HTMLElement.prototype.click.call(same.contentDocument.querySelector('input'))", false,
       sameFrame, true},
      {"same.contentDocument.querySelector('input').dispatchEvent(new Event('DOMActivate'))", false,
       sameFrame, true},
      // No event reaches that frame: the main document's own showPicker() saw another
      // document's input.
      {"HTMLInputElement.prototype.showPicker.call(same.contentDocument.querySelector('input'))",
       true, files, false},
      {"document.getElementById('main').disabled = true;"
       "document.getElementById('main').click();"
       "document.getElementById('main').disabled = false;"
       "HTMLInputElement.prototype.showPicker.call(same.contentDocument.querySelector('input'))",
       true, files, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script);
    host->log.clear();
    // The braces give each script a block of its own, so the rows that declare const input do not
    // clash in the page they share. Other changes do persist from row to row, which is why the
    // last script enables the main input again.
    host->runScript(std::string("{") + row.script + "}");
    expectLastReportBeforeChooser(row.isMainFrame, row.address, row.opensChooser);
  }
}

}  // namespace
}  // namespace orvelle::test
