// The application's decoding of the extension's reports: anything malformed is no report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webext/ChannelMessages.h"
#include "webkit/PageChannel.h"

namespace orvelle::webkit {
namespace {

using Kind = PageMessageBody::Kind;

// The `loaded` address comes last here so that it can default to null, but in the tuple it stands
// before the origin. A null pointer for an "ms" field becomes an absent value. The caller owns the
// returned reference and must release it.
GVariant* pageMessage(const char* name, guint32 kind, const std::string& text, gboolean main,
                      const char* address, const char* origin, const char* loaded = nullptr) {
  // Sent as bytes with an explicit length, so a NUL inside the text survives; a GVariant string
  // would end at it.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1);
  return g_variant_ref_sink(
      g_variant_new("(su@aybmsmss)", name, kind, bytes, main, address, loaded, origin));
}

// A serialization that is not an origin must lose all three components together: the row with port
// 99999, above the largest port 65535, expects no protocol and no host either.
TEST(PageChannelTest, SecurityOriginComponents) {
  struct Row {
    const char* serialization;
    std::optional<std::string> protocol, host;
    std::optional<int> port;
  };
  // An empty {} expects an absent value, which differs from a present zero: the row ending in ":0"
  // expects port 0. The IPv6 row expects the host without its brackets.
  const std::vector<Row> rows = {
      {"http://127.0.0.1:8123", "http", "127.0.0.1", 8123},
      {"http://127.0.0.1", "http", "127.0.0.1", {}},  // a default port is not reported
      {"https://kit.example:0", "https", "kit.example", 0},
      {"http://[::1]:8080", "http", "::1", 8080},
      {"null", {}, {}, {}},  // opaque
      {"", {}, {}, {}},
      {"http://127.0.0.1:8123/", {}, {}, {}},  // not an origin: has a path
      {"http://user@127.0.0.1:8123", {}, {}, {}},
      {"http://127.0.0.1:8123?q", {}, {}, {}},
      {"http://127.0.0.1:99999", {}, {}, {}},
      {"127.0.0.1:8123", {}, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.serialization);
    const SecurityOrigin origin = parseSecurityOrigin(row.serialization);
    EXPECT_EQ(origin.protocol, row.protocol);
    EXPECT_EQ(origin.host, row.host);
    EXPECT_EQ(origin.port, row.port);
  }
}

TEST(PageChannelTest, DecodesAPageMessage) {
  int view = 0;
  // The length 6 is needed in the std::string constructor: without it the text would stop at the
  // NUL and be just "sta".
  GVariant* parameters =
      pageMessage("speechInput", 0, std::string("sta\0rt", 6), TRUE, "http://127.0.0.1:8123/#a",
                  "http://127.0.0.1:8123", "http://127.0.0.1:8123/auth/login");
  // The view is passed through as a plain pointer and compared by identity, so the address of any
  // local object will do.
  const auto message = decodePageMessage(parameters, &view);
  // Released before the checks, so the decoded message has to hold its own copies of the strings.
  g_variant_unref(parameters);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->name, "speechInput");
  EXPECT_EQ(message->body.kind, Kind::text);
  EXPECT_EQ(message->body.text, std::string("sta\0rt", 6));
  EXPECT_EQ(message->webView, &view);
  EXPECT_TRUE(message->isMainFrame);
  EXPECT_EQ(message->frameAddress, "http://127.0.0.1:8123/#a");
  EXPECT_EQ(message->loadedAddress, "http://127.0.0.1:8123/auth/login");
  EXPECT_EQ(message->securityOrigin.port, 8123);
}

TEST(PageChannelTest, BodyKindsAndAbsentAddress) {
  // Kind 0, text, is covered by the test above. Numbers past the known ones must decode as `other`
  // and not make the whole report fail, up to the largest guint32.
  const std::vector<std::pair<guint32, Kind>> kinds = {
      {1, Kind::number}, {2, Kind::boolean}, {3, Kind::list},  {4, Kind::dictionary},
      {5, Kind::null},   {6, Kind::other},   {7, Kind::other}, {0xffffffff, Kind::other}};
  for (const auto& [wire, kind] : kinds) {
    SCOPED_TRACE(wire);
    // A text sent with a non-text kind is not a text.
    GVariant* parameters = pageMessage("speechInput", wire, "start", FALSE, nullptr, "null");
    const auto message = decodePageMessage(parameters, nullptr);
    g_variant_unref(parameters);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->body.kind, kind);
    EXPECT_EQ(message->body.text, "");
    EXPECT_FALSE(message->frameAddress);
    EXPECT_FALSE(message->loadedAddress);
    // The origin "null" is a valid report of an opaque origin: the message still decodes, only its
    // origin has no components.
    EXPECT_FALSE(message->securityOrigin.protocol);
  }
}

TEST(PageChannelTest, MalformedReportsAreNone) {
  // These are in GVariant text format, which fixes the types: b'start' is a byte array, just 'a' a
  // present optional string. Each entry must be valid text, since g_variant_new_parsed aborts on a
  // syntax error.
  const std::vector<const char*> wrong = {
      "()",
      "('speechInput',)",
      "(true, 'x')",
      "('speechInput', uint32 0, 'start', true, just 'a', just 'a', 'null')",  // text not as bytes
      "('speechInput', uint32 0, b'start', true, just 'a', 'null')",           // no loaded address
      "('speechInput', uint32 0, b'start', true, just 'a', just 'a', 'null', true)",
      "(true, just 'a', just 'a')",  // an activation without its target's kind
      "(true, true, just 'a', just 'a')",
  };
  // Each entry goes through both decoders, so a new one must match neither the page message type
  // nor the activation type.
  for (const char* text : wrong) {
    SCOPED_TRACE(text);
    GVariant* parameters = g_variant_ref_sink(g_variant_new_parsed(text));
    EXPECT_FALSE(decodePageMessage(parameters, nullptr));
    EXPECT_FALSE(decodeActivation(parameters));
    g_variant_unref(parameters);
  }
  EXPECT_FALSE(decodePageMessage(nullptr, nullptr));
  EXPECT_FALSE(decodeActivation(nullptr));
}

TEST(PageChannelTest, DecodesAnActivation) {
  // The flags go in as main frame, opens chooser, user input. The second case below inverts all
  // three, so a decoder that returned a fixed value for one of them would fail.
  GVariant* parameters =
      g_variant_ref_sink(g_variant_new(channel::kActivationType, FALSE, TRUE, FALSE,
                                       "http://127.0.0.1:1/frame#x", "http://127.0.0.1:1/frame"));
  const auto activation = decodeActivation(parameters);
  g_variant_unref(parameters);
  ASSERT_TRUE(activation);
  EXPECT_FALSE(activation->frame.isMainFrame);
  EXPECT_TRUE(activation->opensChooser);
  EXPECT_FALSE(activation->userInput);
  EXPECT_EQ(activation->frame.address, "http://127.0.0.1:1/frame#x");
  EXPECT_EQ(activation->frame.loadedAddress, "http://127.0.0.1:1/frame");

  // Null pointers stand for absent addresses, and the activation must still decode without them.
  parameters = g_variant_ref_sink(
      g_variant_new(channel::kActivationType, TRUE, FALSE, TRUE, nullptr, nullptr));
  const auto bare = decodeActivation(parameters);
  g_variant_unref(parameters);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->frame.isMainFrame);
  EXPECT_FALSE(bare->opensChooser);
  EXPECT_TRUE(bare->userInput);
  EXPECT_FALSE(bare->frame.address);
  EXPECT_FALSE(bare->frame.loadedAddress);
}

}  // namespace
}  // namespace orvelle::webkit
