#include <gtest/gtest.h>

#include <string>

#include "app/OriginAnnouncement.h"

namespace orvelle {
namespace {

struct Row {
  std::string bytes;     // what the one read of the service's stdout returned
  const char* accepted;  // the origin accepted, or nullptr
};

class Announcement : public testing::TestWithParam<Row> {};

TEST_P(Announcement, FirstReadJudgedAsOneAddress) {
  const Row& row = GetParam();
  const auto origin = acceptOriginAnnouncement(row.bytes);
  if (row.accepted == nullptr) {
    EXPECT_FALSE(origin) << row.bytes;
  } else {
    ASSERT_TRUE(origin) << row.bytes;
    EXPECT_EQ(origin->text, row.accepted);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Announcement,
    testing::Values(
        Row{"http://127.0.0.1:5000/\n", "http://127.0.0.1:5000/"},
        Row{"http://127.0.0.1:5000/", "http://127.0.0.1:5000/"},
        Row{"   http://127.0.0.1:5000/\r\n", "http://127.0.0.1:5000/"},
        Row{"\t\u00a0\u2028http://127.0.0.1:5000/\u0085\u3000", "http://127.0.0.1:5000/"},
        Row{"starting kit service\nhttp://127.0.0.1:5000/\n", nullptr},
        // Only the first part of an address written in two pieces is read.
        Row{"http://127.0.0.1:50", nullptr}, Row{"http://127.0.0.1:5000", nullptr},
        Row{"http://127.0.0.1:5000/\xff\n", nullptr}, Row{"\xc3(http://127.0.0.1:5000/", nullptr},
        Row{"", nullptr}, Row{"\n", nullptr}, Row{"http://localhost:5000/\n", nullptr},
        Row{"http://127.0.0.1:5000/auth/login\n", nullptr}, Row{"http://127.0.0.1:0/\n", nullptr},
        Row{"http://127.0.0.1:5000/?x\n", nullptr},
        Row{std::string("http://127.0.0.1:5000/\0", 23), nullptr}, Row{"garbage", nullptr}));

TEST(Announcement, IllFormedUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(decodeUtf8Lossy("a\xff"
                            "b\xc3"),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
  EXPECT_EQ(decodeUtf8Lossy("caf\xc3\xa9"), "caf\xc3\xa9");
  // Replacement characters are not white space: they stay and make the address invalid.
  EXPECT_EQ(trimWhitespaceAndNewlines(decodeUtf8Lossy("\xff http://x/ \xff")),
            "\xef\xbf\xbd http://x/ \xef\xbf\xbd");
}

TEST(Announcement, TrimsOnlyTheEnds) {
  EXPECT_EQ(trimWhitespaceAndNewlines(" \r\n a b \v\f"), "a b");
  EXPECT_EQ(trimWhitespaceAndNewlines("\u2029\u2028"), "");
  EXPECT_EQ(trimWhitespaceAndNewlines(""), "");
}

}  // namespace
}  // namespace orvelle
