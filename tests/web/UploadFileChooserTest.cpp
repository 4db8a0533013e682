// Which frame a file request is credited to, and which requests get a chooser.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "web/UploadFileChooser.h"

namespace orvelle {
namespace {

// Both addresses share scheme, host and port and differ only in path, so an origin comparison
// alone could not separate the sign-in rows from the workbench rows.
constexpr const char* kWorkbench = "http://127.0.0.1:7000/";
constexpr const char* kSignIn = "http://127.0.0.1:7000/auth/login";
const auto kOrigin = Address::parse(kWorkbench);
// Only the address of this object is used, as the identity of a web view; its value plays no part.
const int kView = 0;

// The defaults describe a workbench document still at the address it was loaded from, so a row
// spells out only what departs from that. A null address leaves the matching field of the frame
// unset, as the unknown-frame row needs.
Activation activation(bool isMainFrame, bool opensChooser, double time,
                      const char* address = kWorkbench, const char* loadedFrom = kWorkbench) {
  Activation a;
  a.frame.isMainFrame = isMainFrame;
  if (address != nullptr) a.frame.address = address;
  if (loadedFrom != nullptr) a.frame.loadedAddress = loadedFrom;
  a.opensChooser = opensChooser;
  a.time = time;
  return a;
}

struct Row {
  const char* what;
  std::optional<Activation> last;  // the last activation in any frame of the view
  double now;
  bool chooser;
};

class Crediting : public testing::TestWithParam<Row> {};

TEST_P(Crediting, Outcome) {
  const Row& row = GetParam();
  // The last field of the request is the only thing that differs between the two checks, so the
  // rows that expect a chooser also show that this flag alone withholds it.
  EXPECT_EQ(mayShowUploadChooser(&kView, FileRequest{&kView, row.last, row.now, false}, kOrigin),
            row.chooser)
      << row.what;
  // A press of the user's that no frame reported: nothing is credited.
  EXPECT_FALSE(mayShowUploadChooser(&kView, FileRequest{&kView, row.last, row.now, true}, kOrigin))
      << row.what;
}

// The lifetime includes its end: an activation at 10.0 still counts at 10.0 +
// kActivationLifetimeSeconds but not 0.001 later, nor at 9.9, before it happened. Both addresses
// of the frame have to be the workbench's, fragments aside. After replaceState the sign-in page
// shows "/" but was loaded from /auth/login, so it is refused, while a document loaded from "/#a"
// and now at "/" passes.
INSTANTIATE_TEST_SUITE_P(
    Rows, Crediting,
    testing::Values(
        Row{"the workbench's own file input, just now", activation(true, true, 10.0), 10.01, true},
        Row{"the same, at the end of its lifetime", activation(true, true, 10.0),
            10.0 + kActivationLifetimeSeconds, true},
        Row{"the same, after a fragment change",
            activation(true, true, 10.0, "http://127.0.0.1:7000/#50%"), 10.01, true},
        Row{"no activation since the document changed", std::nullopt, 10.0, false},
        Row{"stale", activation(true, true, 10.0), 10.0 + kActivationLifetimeSeconds + 0.001,
            false},
        Row{"the clock went back", activation(true, true, 10.0), 9.9, false},
        Row{"last was in a sub-frame (its own input)", activation(false, true, 10.0), 10.01, false},
        Row{"last was a sub-frame's click on a closed shadow root's host",
            activation(false, false, 10.0), 10.01, false},
        Row{"last was the main frame's showPicker() of another document's input",
            activation(true, false, 10.0), 10.01, false},
        Row{"last was a disabled or detached input, or no input at all",
            activation(true, false, 10.0), 10.01, false},
        Row{"the sign-in start's own input", activation(true, true, 10.0, kSignIn, kSignIn), 10.01,
            false},
        Row{"the sign-in start after replaceState to \"/\"",
            activation(true, true, 10.0, kWorkbench, kSignIn), 10.01, false},
        Row{"a workbench document that moved to another address",
            activation(true, true, 10.0, "http://127.0.0.1:7000/?q=50%"), 10.01, false},
        Row{"a workbench document that pushed \"/\" again",
            activation(true, true, 10.0, kWorkbench, "http://127.0.0.1:7000/#a"), 10.01, true},
        Row{"an activation of an unknown frame", activation(false, false, 10.0, nullptr, nullptr),
            10.01, false}));

TEST(Crediting, OnlyTheApplicationsWebView) {
  // Holds the same value as kView, so only a comparison of addresses can tell the two views apart.
  const int other = 0;
  auto request = [](const void* asking) {
    return FileRequest{asking, activation(true, true, 1.0), 1.0, false};
  };
  EXPECT_TRUE(mayShowUploadChooser(&kView, request(&kView), kOrigin));
  EXPECT_FALSE(mayShowUploadChooser(&kView, request(&other), kOrigin));
  // The two null pointers are equal here, so equality of the views is not enough: a null view gets
  // no chooser.
  EXPECT_FALSE(mayShowUploadChooser(nullptr, request(nullptr), kOrigin));
  EXPECT_FALSE(mayShowUploadChooser(&kView, request(&kView), std::nullopt));
}

}  // namespace
}  // namespace orvelle
