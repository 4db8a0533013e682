/*
 * Tests checkPageMessage() with a table. Each row takes a message that would be accepted, changes
 * at most one aspect of it or of the focus, and names the outcome: a dictation command, a
 * full-screen toggle or a drop. Since the rest of the message stays valid, a wrong outcome points
 * at the rule the row is about. A separate test covers the time before the origin is known.
 */
#include <gtest/gtest.h>

#include <functional>

#include "bridge/PageMessages.h"

namespace orvelle {
namespace {

// Views are told apart by address, not by value: both are 0, yet they are distinct objects.
const int kView = 0;
const int kOtherView = 0;
const auto kOrigin = Address::parse("http://127.0.0.1:7000/");

using Kind = PageMessageAction::Kind;

// The base message differs from a plain "/" page only by a fragment in the frame address, so an
// accepted row also shows that fragments are ignored. The rows for other ports, hosts and
// protocols depart from the origin set here.
PageMessage valid(const char* name, const char* body) {
  PageMessage m;
  m.name = name;
  m.body = {PageMessageBody::Kind::text, body};
  m.webView = &kView;
  m.isMainFrame = true;
  m.frameAddress = "http://127.0.0.1:7000/#section";
  m.loadedAddress = "http://127.0.0.1:7000/";
  m.securityOrigin = {"http", "127.0.0.1", 7000};
  return m;
}

// The name and body build the message, then change alters it before the check. The text in what
// appears only when a row fails.
struct Row {
  const char* what;
  const char* name;
  const char* body;
  std::function<void(PageMessage&)> change;
  // The first flag is whether the application is active, the second whether its window is key, as
  // the rows with {false, true} and {true, false} show.
  ApplicationFocus focus;
  Kind expected;
};

const ApplicationFocus kFocused{true, true};
// For rows whose point lies in the name, body or focus alone.
auto same = [](PageMessage&) {};

class Checks : public testing::TestWithParam<Row> {};

TEST_P(Checks, Outcome) {
  const Row& row = GetParam();
  PageMessage message = valid(row.name, row.body);
  row.change(message);
  const PageMessageAction action = checkPageMessage(message, &kView, kOrigin, row.focus);
  EXPECT_EQ(action.kind, row.expected) << row.what;
  // The command has to be the body unchanged, even when it is empty or unknown, because judging
  // the text is left to the controller. The toggle has no command to compare.
  if (row.expected == Kind::dictationCommand) {
    EXPECT_EQ(action.command, row.body) << row.what;
  }
}

// Focus matters only for the exact text "start": with {false, false} both "stop" and "Start" still
// pass. The toggle channel is the stricter one about text, taking "toggle" but neither "Toggle"
// nor an empty body, and the looser one about origin, since an opaque one is accepted there and
// dropped for dictation.
INSTANTIATE_TEST_SUITE_P(
    Rows, Checks,
    testing::Values(
        Row{"start while active and key", "speechInput", "start", same, kFocused,
            Kind::dictationCommand},
        Row{"stop", "speechInput", "stop", same, kFocused, Kind::dictationCommand},
        Row{"unknown text reaches the controller", "speechInput", "", same, kFocused,
            Kind::dictationCommand},
        Row{"start while inactive", "speechInput", "start", same, {false, true}, Kind::drop},
        Row{"start while another window is key",
            "speechInput",
            "start",
            same,
            {true, false},
            Kind::drop},
        Row{"stop while inactive",
            "speechInput",
            "stop",
            same,
            {false, false},
            Kind::dictationCommand},
        Row{"ready while inactive",
            "speechInput",
            "ready",
            same,
            {false, false},
            Kind::dictationCommand},
        Row{"Start is not start: no focus needed",
            "speechInput",
            "Start",
            same,
            {false, false},
            Kind::dictationCommand},
        Row{"other web view", "speechInput", "stop",
            [](PageMessage& m) { m.webView = &kOtherView; }, kFocused, Kind::drop},
        Row{"no web view", "toggleFullscreen", "toggle",
            [](PageMessage& m) { m.webView = nullptr; }, kFocused, Kind::drop},
        Row{"sub-frame showing a workbench page", "speechInput", "stop",
            [](PageMessage& m) { m.isMainFrame = false; }, kFocused, Kind::drop},
        Row{"sub-frame toggle", "toggleFullscreen", "toggle",
            [](PageMessage& m) { m.isMainFrame = false; }, kFocused, Kind::drop},
        Row{"sign-in page", "speechInput", "stop",
            [](PageMessage& m) { m.frameAddress = "http://127.0.0.1:7000/auth/login"; }, kFocused,
            Kind::drop},
        Row{"no frame address", "toggleFullscreen", "toggle",
            [](PageMessage& m) { m.frameAddress.reset(); }, kFocused, Kind::drop},
        Row{"sign-in start that rewrote its address to the workbench's", "toggleFullscreen",
            "toggle",
            [](PageMessage& m) {
              // The frame address alone would pass here. The drop has to come from the address the
              // document was loaded from, which a page cannot change by rewriting its visible one.
              m.loadedAddress = "http://127.0.0.1:7000/auth/login";
              m.frameAddress = "http://127.0.0.1:7000/";
            },
            kFocused, Kind::drop},
        Row{"the same, for dictation", "speechInput", "start",
            [](PageMessage& m) {
              // The same fragment on both sides shows that it does not hide the differing path.
              m.loadedAddress = "http://127.0.0.1:7000/auth/login#x";
              m.frameAddress = "http://127.0.0.1:7000/#x";
            },
            kFocused, Kind::drop},
        Row{"no loaded address", "speechInput", "stop",
            [](PageMessage& m) { m.loadedAddress.reset(); }, kFocused, Kind::drop},
        Row{"workbench page that moved to another address", "speechInput", "stop",
            [](PageMessage& m) { m.frameAddress = "http://127.0.0.1:7000/?q=50%"; }, kFocused,
            Kind::drop},
        Row{"workbench page that pushed \"/\" again", "toggleFullscreen", "toggle",
            [](PageMessage& m) {
              // Loaded and current address differ only in the fragment, so this still counts as
              // the same page.
              m.loadedAddress = "http://127.0.0.1:7000/#start";
              m.frameAddress = "http://127.0.0.1:7000/";
            },
            kFocused, Kind::toggleFullScreen},
        Row{"workbench page with a fragment of its own", "speechInput", "stop",
            [](PageMessage& m) { m.frameAddress = "http://127.0.0.1:7000/#50%"; }, kFocused,
            Kind::dictationCommand},
        Row{"number body", "speechInput", "",
            [](PageMessage& m) {
              // An empty text is accepted on this channel, as an earlier row shows, so only the
              // kind of the body can cause the drop.
              m.body = {PageMessageBody::Kind::number, ""};
            },
            kFocused, Kind::drop},
        Row{"boolean body", "toggleFullscreen", "",
            [](PageMessage& m) {
              // The text is the very word that would toggle; a check that looked at it without the
              // kind would let this through.
              m.body = {PageMessageBody::Kind::boolean, "toggle"};
            },
            kFocused, Kind::drop},
        Row{"dictionary body", "speechInput", "",
            [](PageMessage& m) {
              // Likewise "start" with full focus, which as text would be a valid command.
              m.body = {PageMessageBody::Kind::dictionary, "start"};
            },
            kFocused, Kind::drop},
        Row{"null body", "speechInput", "",
            [](PageMessage& m) {
              m.body = {PageMessageBody::Kind::null, ""};
            },
            kFocused, Kind::drop},
        Row{"opaque origin drives no dictation", "speechInput", "stop",
            [](PageMessage& m) { m.securityOrigin = {}; }, kFocused, Kind::drop},
        Row{"opaque origin still toggles",
            "toggleFullscreen",
            "toggle",
            [](PageMessage& m) { m.securityOrigin = {}; },
            {false, false},
            Kind::toggleFullScreen},
        Row{"origin on another port", "speechInput", "stop",
            [](PageMessage& m) { m.securityOrigin.port = 7001; }, kFocused, Kind::drop},
        Row{"origin without port (no default-port rule)", "speechInput", "stop",
            [](PageMessage& m) { m.securityOrigin.port.reset(); }, kFocused, Kind::drop},
        Row{"origin port 0", "speechInput", "stop",
            [](PageMessage& m) { m.securityOrigin.port = 0; }, kFocused, Kind::drop},
        Row{"origin host differs in case", "speechInput", "stop",
            [](PageMessage& m) { m.securityOrigin.host = "LOCALHOST"; }, kFocused, Kind::drop},
        Row{"origin https", "speechInput", "stop",
            [](PageMessage& m) { m.securityOrigin.protocol = "https"; }, kFocused, Kind::drop},
        Row{"toggle while inactive",
            "toggleFullscreen",
            "toggle",
            same,
            {false, false},
            Kind::toggleFullScreen},
        Row{"Toggle", "toggleFullscreen", "Toggle", same, kFocused, Kind::drop},
        Row{"empty toggle", "toggleFullscreen", "", same, kFocused, Kind::drop},
        Row{"other channel", "openWindow", "toggle", same, kFocused, Kind::drop}));

// With full focus, "toggle" would be accepted on both channels if the origin were known. Even the
// toggle, which does not look at the message's own security origin, has to wait for it.
TEST(Checks, BeforeTheOriginIsKnownEverythingIsDropped) {
  for (const char* name : {"speechInput", "toggleFullscreen"}) {
    EXPECT_EQ(checkPageMessage(valid(name, "toggle"), &kView, std::nullopt, kFocused).kind,
              Kind::drop);
  }
}

}  // namespace
}  // namespace orvelle
