#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "web/AddressClassification.h"

namespace orvelle {
namespace {

std::optional<Address> at(const char* text) {
  auto address = Address::parse(text);
  EXPECT_TRUE(address.has_value()) << text;
  return address;
}

const std::optional<Address> kOrigin = Address::parse("http://127.0.0.1:8080/");

struct Row {
  const char* address;
  bool workbench;
  bool signIn;
};

class Classification : public testing::TestWithParam<Row> {};

TEST_P(Classification, AgainstAValidOrigin) {
  const Row& row = GetParam();
  EXPECT_EQ(isWorkbenchPage(at(row.address), kOrigin), row.workbench) << row.address;
  EXPECT_EQ(isSignInStart(at(row.address), kOrigin), row.signIn) << row.address;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Classification,
    testing::Values(
        Row{"http://127.0.0.1:8080/", true, false},
        Row{"http://127.0.0.1:8080/#section", true, false},
        Row{"http://127.0.0.1:8080/#", true, false}, Row{"http://127.0.0.1:8080/?", false, false},
        Row{"http://127.0.0.1:8080/?q=1", false, false},
        Row{"http://user@127.0.0.1:8080/", false, false},
        Row{"http://user:secret@127.0.0.1:8080/", false, false},
        Row{"http://:secret@127.0.0.1:8080/", false, false},
        Row{"http://127.0.0.1:8080/index.html", false, false},
        Row{"http://127.0.0.1:8080//", false, false}, Row{"http://127.0.0.1:8080", false, false},
        Row{"http://127.0.0.1:8081/", false, false}, Row{"http://127.0.0.1/", false, false},
        Row{"http://localhost:8080/", false, false}, Row{"https://127.0.0.1:8080/", false, false},
        Row{"HTTP://127.0.0.1:8080/", true, false},  // the parser lower-cases schemes
        Row{"http://127.0.0.1:8080/auth/login", false, true},
        Row{"http://127.0.0.1:8080/auth/login#next", false, true},
        Row{"http://127.0.0.1:8080/auth/login?next=/", false, false},
        Row{"http://u@127.0.0.1:8080/auth/login", false, false},
        Row{"http://127.0.0.1:8080/auth/login/next", false, false},
        Row{"http://127.0.0.1:8080/auth/login/", false, false},
        Row{"http://127.0.0.1:8080/auth/logout", false, false},
        Row{"http://127.0.0.1:8080/AUTH/LOGIN", false, false},
        Row{"http://127.0.0.1:8081/auth/login", false, false},
        Row{"http://127.0.0.1/auth/login", false, false},
        // The parser decodes escapes of unreserved characters, as the web view does.
        Row{"http://127.0.0.1:8080/%61uth/login", false, true},
        Row{"http://127.0.0.1:8080/auth%2Flogin", false, false},
        // A "%" that starts no escape, as the web view accepts it outside the host.
        Row{"http://127.0.0.1:8080/#50%", true, false},
        Row{"http://127.0.0.1:8080/#%", true, false},
        Row{"http://127.0.0.1:8080/#%zz", true, false},
        Row{"http://127.0.0.1:8080/auth/login#50%", false, true},
        Row{"http://127.0.0.1:8080/%", false, false}, Row{"http://127.0.0.1:8080/%2", false, false},
        Row{"http://127.0.0.1:8080/auth/login%", false, false},
        Row{"http://127.0.0.1:8080/?%", false, false},
        Row{"http://127.0.0.1:8080/?q=50%", false, false},
        Row{"http://127.0.0.1:8080/auth/login?50%", false, false},
        Row{"http://u%@127.0.0.1:8080/", false, false},
        Row{"http://u:p%@127.0.0.1:8080/", false, false}));

TEST(Classification, NoPortNeverMatchesEvenWhenTheOriginUsesTheDefaultOne) {
  const auto origin80 = Address::parse("http://127.0.0.1:80/");
  EXPECT_TRUE(isWorkbenchPage(at("http://127.0.0.1:80/"), origin80));
  EXPECT_FALSE(isWorkbenchPage(at("http://127.0.0.1/"), origin80));
  EXPECT_FALSE(isSignInStart(at("http://127.0.0.1/auth/login"), origin80));
}

TEST(Classification, AbsentAddressOrOrigin) {
  EXPECT_FALSE(isWorkbenchPage(std::nullopt, kOrigin));
  EXPECT_FALSE(isSignInStart(std::nullopt, kOrigin));
  EXPECT_FALSE(isWorkbenchPage(kOrigin, std::nullopt));
  EXPECT_FALSE(isSignInStart(at("http://127.0.0.1:8080/auth/login"), std::nullopt));
  EXPECT_FALSE(isWorkbenchPage(std::nullopt, std::nullopt));
}

class InvalidOrigin : public testing::TestWithParam<const char*> {};

TEST_P(InvalidOrigin, RefusesEveryAddress) {
  const auto origin = at(GetParam());
  EXPECT_FALSE(isWorkbenchPage(origin, origin)) << GetParam();
  for (const char* address :
       {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/auth/login", GetParam()}) {
    EXPECT_FALSE(isWorkbenchPage(at(address), origin)) << GetParam() << " " << address;
    EXPECT_FALSE(isSignInStart(at(address), origin)) << GetParam() << " " << address;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, InvalidOrigin,
                         testing::Values("http://127.0.0.1:8080", "http://127.0.0.1:8080/x",
                                         "http://127.0.0.1:8080/auth/login", "http://127.0.0.1:0/",
                                         "http://127.0.0.1/", "http://127.0.0.1:/",
                                         "http://localhost:8080/", "https://127.0.0.1:8080/",
                                         "http://127.0.0.1:8080/?q", "http://127.0.0.1:8080/?",
                                         "http://u@127.0.0.1:8080/", "http://u:p@127.0.0.1:8080/",
                                         "http://127.000.0.1:8080/", "http://[::1]:8080/"));

TEST(Classification, ValidOriginPortRange) {
  for (const char* text : {"http://127.0.0.1:1/", "http://127.0.0.1:65535/"}) {
    const auto origin = at(text);
    EXPECT_TRUE(isWorkbenchPage(origin, origin)) << text;
  }
  EXPECT_FALSE(Address::parse("http://127.0.0.1:65536/").has_value());
}

TEST(AddressParse, ComponentsAsTheRulesReadThem) {
  const auto a = at("http://u:p@127.0.0.1:9/a%20b?#f");
  EXPECT_EQ(a->scheme, "http");
  EXPECT_EQ(a->user, "u");
  EXPECT_EQ(a->password, "p");
  EXPECT_EQ(a->port, 9);
  EXPECT_EQ(a->path, "/a%20b");
  EXPECT_EQ(a->query, "");
  EXPECT_EQ(a->fragment, "f");
  EXPECT_EQ(at("http://127.0.0.1:9")->path, "");
  EXPECT_FALSE(at("http://127.0.0.1:/")->port.has_value());
  for (const char* bad : {"", " http://127.0.0.1:9/", "127.0.0.1:9/x y", "http://127.0.0.1:9/\n"}) {
    if (auto parsed = Address::parse(bad)) {
      EXPECT_FALSE(isWorkbenchPage(parsed, parsed)) << bad;
    }
  }
  EXPECT_FALSE(Address::parse(std::string("http://127.0.0.1:9/\0x", 22)).has_value());
}

// A "%" that starts no escape: the component keeps it (path and query as "%25"), the address
// keeps its text.
TEST(AddressParse, BarePercentOutsideTheHost) {
  struct Case {
    const char* text;
    const char* path;
    std::optional<std::string> query;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> fragment;
  } cases[] = {
      {"http://127.0.0.1:9/#50%", "/", std::nullopt, std::nullopt, std::nullopt, "50%"},
      {"http://127.0.0.1:9/#50%25", "/", std::nullopt, std::nullopt, std::nullopt, "50%"},
      {"https://example.com/search?q=50%", "/search", "q=50%25", std::nullopt, std::nullopt,
       std::nullopt},
      {"https://example.com/search?q=50%25", "/search", "q=50%25", std::nullopt, std::nullopt,
       std::nullopt},
      {"http://127.0.0.1:9/50%/%4", "/50%25/%254", std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"http://127.0.0.1:9/%61%", "/a%25", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"http://u%:p%@127.0.0.1:9/", "/", std::nullopt, "u%", "p%", std::nullopt},
      {"http://127.0.0.1:9/a://b%?x#y", "/a://b%25", "x", std::nullopt, std::nullopt, "y"},
  };
  for (const Case& c : cases) {
    const auto a = at(c.text);
    if (!a) continue;
    EXPECT_EQ(a->path, c.path) << c.text;
    EXPECT_EQ(a->query, c.query) << c.text;
    EXPECT_EQ(a->user, c.user) << c.text;
    EXPECT_EQ(a->password, c.password) << c.text;
    EXPECT_EQ(a->fragment, c.fragment) << c.text;
    EXPECT_EQ(a->text, c.text);
  }
  EXPECT_EQ(at("https://example.com/search?q=50%")->host, "example.com");
  EXPECT_EQ(at("http://127.0.0.1:9/#50%")->port, 9);
  // The web view refuses a "%" in the host, and so does the parser.
  for (const char* bad :
       {"http://127.0.0.1%:9/", "http://127.0.0.1:9%/", "http://%/", "http://u@127.0.0.%1:9/"}) {
    EXPECT_FALSE(Address::parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace orvelle
