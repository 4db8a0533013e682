#include <gtest/gtest.h>

#include "web/NavigationPolicy.h"

namespace orvelle {
namespace {

constexpr NavigationOutcome kAllow{NavigationDecision::allow, false};
constexpr NavigationOutcome kDrop{NavigationDecision::cancel, false};
constexpr NavigationOutcome kBrowser{NavigationDecision::cancel, true};

struct Row {
  const char* requested;  // nullptr: the request has no address
  bool originSet;
  NavigationOutcome expected;
};

class Navigation : public testing::TestWithParam<Row> {};

TEST_P(Navigation, Outcome) {
  const Row& row = GetParam();
  const auto origin =
      row.originSet ? Address::parse("http://127.0.0.1:4000/") : std::optional<Address>();
  const auto requested = row.requested ? Address::parse(row.requested) : std::optional<Address>();
  if (row.requested) {
    ASSERT_TRUE(requested) << row.requested;
  }
  EXPECT_EQ(decideNavigation(requested, origin), row.expected)
      << (row.requested ? row.requested : "(none)");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Navigation,
    testing::Values(Row{"http://127.0.0.1:4000/", true, kAllow},
                    Row{"http://127.0.0.1:4000/#fragment", true, kAllow},
                    Row{"http://127.0.0.1:4000/auth/login", true, kAllow},
                    Row{"http://127.0.0.1:4000/docs", true, kDrop},
                    Row{"http://127.0.0.1:4001/", true, kDrop},
                    Row{"http://example.org/", true, kDrop},
                    Row{"https://example.org/page?q=1", true, kBrowser},
                    Row{"https://127.0.0.1:4000/", true, kBrowser},
                    Row{"file:///etc/passwd", true, kDrop}, Row{"javascript:alert(1)", true, kDrop},
                    Row{"about:blank", true, kDrop}, Row{"data:text/html,hi", true, kDrop},
                    Row{nullptr, true, kDrop},
                    // Before the origin is known everything is dropped, but https still goes
                    // to the browser.
                    Row{"http://127.0.0.1:4000/", false, kDrop},
                    Row{"http://127.0.0.1:4000/auth/login", false, kDrop},
                    Row{"https://example.org/", false, kBrowser}, Row{nullptr, false, kDrop}));

TEST(Navigation, SchemeComparedExactly) {
  // GLib lower-cases the scheme it parses; an address value that still carries capitals (as
  // another parser may report it) is not "https".
  auto upper = Address::parse("https://example.org/");
  ASSERT_TRUE(upper);
  upper->scheme = "HTTPS";
  EXPECT_EQ(decideNavigation(upper, Address::parse("http://127.0.0.1:4000/")), kDrop);
}

}  // namespace
}  // namespace orvelle
