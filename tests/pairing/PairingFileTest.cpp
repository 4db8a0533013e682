/*
 * Runs the pairing check over tables of JSON texts and compares each result with the expected one:
 * accepted, refused with the one fixed description, or refused with a sentence about the JSON.
 * Small builders place one varied member in an otherwise valid file, around a certificate that the
 * fixture creates once for the suite. The tables go through a shared expect function that calls
 * the check and tests what every result of that kind must fulfil. Separate tests pin the exact
 * error sentences, keep file content out of them, and tie the stored name to the certificate
 * alone.
 */
#include <glib.h>
#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "pairing/PairingFile.h"
#include "posix/PosixPairingFileReader.h"
#include "tests/pairing/TestCertificates.h"

namespace orvelle {
namespace {

using test::makeCertificate;
using test::pairingJson;
using test::quoted;
using test::TestCertificate;
using test::validToken;

// The rules read certificates the way the application does.
const PosixPairingFileReader reader{};

// The split follows the JSON: a text that does not parse, is empty or holds a single value such as
// 42 is a reader error. An object or array that parses but breaks a pairing rule is a corrupt
// file, so [] is corrupt while a lone [ is a reader error.
enum class Outcome { accepted, reader, corruptFile };

struct Case {
  std::string name;
  std::string text;
  Outcome outcome;
};

std::string repeat(const std::string& part, std::size_t times) {
  std::string text;
  text.reserve(part.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += part;
  return text;
}

// The certificate exists only between SetUpTestSuite and TearDownTestSuite, so tables that use it
// have to be built inside the test bodies, not as static data.
class PairingCheckTest : public ::testing::Test {
 protected:
  // The URL-safe case needs a '+' or '/' to turn into '-' or '_'; a fresh key's Base64 lacks
  // both now and then, so draw again until it has one.
  static void SetUpTestSuite() {
    TestCertificate drawn = makeCertificate();
    while (drawn.base64.find_first_of("+/") == std::string::npos) drawn = makeCertificate();
    certificate_ = new TestCertificate(std::move(drawn));
  }
  static void TearDownTestSuite() {
    delete certificate_;
    certificate_ = nullptr;
  }
  static const TestCertificate& certificate() { return *certificate_; }

  // A pairing file whose three members are written as given (JSON values).
  static std::string file(const std::string& host, const std::string& token,
                          const std::string& certificateValue,
                          std::vector<std::pair<std::string, std::string>> more = {}) {
    // The values go in as JSON text, not as strings: a string needs quoted() first, while 42 or an
    // array is passed bare. Extra members follow the three required ones.
    std::vector<std::pair<std::string, std::string>> members{
        {"host", host}, {"token", token}, {"certificate", certificateValue}};
    members.insert(members.end(), more.begin(), more.end());
    return pairingJson(members);
  }
  static std::string withToken(const std::string& token) {
    return file(quoted("kit.local"), quoted(token), quoted(certificate().base64));
  }
  // Unlike withToken and withCertificate, this takes the value unquoted, so that the host rules
  // can pass numbers, null, arrays and objects.
  static std::string withHost(const std::string& host) {
    return file(host, quoted(validToken), quoted(certificate().base64));
  }
  static std::string withCertificate(const std::string& text) {
    return file(quoted("kit.local"), quoted(validToken), quoted(text));
  }

  // An ASSERT that fails in here ends this call only, so the caller's loop still runs the
  // remaining cases.
  static void expect(const Case& c) {
    SCOPED_TRACE(c.name);
    const PairingCheck result = checkPairingText(c.text, reader);
    switch (c.outcome) {
      case Outcome::accepted: {
        const auto* pairing = std::get_if<AcceptedPairing>(&result);
        ASSERT_NE(pairing, nullptr) << std::get<PairingError>(result).description;
        // The accepted bytes are the entire input, with its white space, member order and extra
        // members, and not a rewritten form of the JSON.
        EXPECT_EQ(pairing->bytes, c.text);
        // Holds for bare and armoured text alike, since both decode to the same DER. An accepted
        // case must therefore carry the suite's certificate; another valid one would fail here.
        EXPECT_EQ(pairing->certificate, certificate().der);
        break;
      }
      case Outcome::corruptFile:
        ASSERT_TRUE(std::holds_alternative<PairingError>(result));
        // Every broken rule gives the same kind and the same text, so the result does not tell
        // which member was wrong.
        EXPECT_EQ(std::get<PairingError>(result),
                  (PairingError{PairingError::Kind::corruptFile, corruptFileDescription}));
        break;
      case Outcome::reader: {
        const auto* error = std::get_if<PairingError>(&result);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->kind, PairingError::Kind::reader);
        EXPECT_FALSE(error->description.empty());
        EXPECT_NE(error->description, corruptFileDescription);
        // This is how the messages of the JSON library's exceptions begin; the description must be
        // the check's own wording.
        EXPECT_FALSE(error->description.starts_with("[json.exception"));
        // Matters most for the cases with invalid UTF-8 and binary input, whose bytes must not end
        // up in the description.
        EXPECT_TRUE(g_utf8_validate(error->description.data(),
                                    static_cast<gssize>(error->description.size()), nullptr));
        break;
      }
    }
  }

 private:
  static TestCertificate* certificate_;
};

TestCertificate* PairingCheckTest::certificate_ = nullptr;

// A host is any string that is not empty, with no trimming and no check of its form: a single
// space passes, the number 1 does not. A member called Host does not stand in for host.
TEST_F(PairingCheckTest, HostRules) {
  const std::vector<Case> cases{
      {"a host", withHost(quoted("kit.local")), Outcome::accepted},
      {"one space is a host", withHost(quoted(" ")), Outcome::accepted},
      {"anything at all is a host", withHost(quoted("not a host:99999/x")), Outcome::accepted},
      {"empty", withHost(quoted("")), Outcome::corruptFile},
      {"number", withHost("1"), Outcome::corruptFile},
      {"true", withHost("true"), Outcome::corruptFile},
      {"null", withHost("null"), Outcome::corruptFile},
      {"array", withHost("[\"kit.local\"]"), Outcome::corruptFile},
      {"object", withHost("{\"name\": \"kit.local\"}"), Outcome::corruptFile},
      {"missing",
       pairingJson({{"token", quoted(validToken)}, {"certificate", quoted(certificate().base64)}}),
       Outcome::corruptFile},
      {"names are case-sensitive",
       pairingJson({{"Host", quoted("kit.local")},
                    {"token", quoted(validToken)},
                    {"certificate", quoted(certificate().base64)}}),
       Outcome::corruptFile},
  };
  for (const auto& c : cases) expect(c);
}

TEST_F(PairingCheckTest, TokenRules) {
  // The sixteen digits four times, which makes 64 characters. Most cases below change this value
  // by one step: cutting to 63, adding a 65th, or replacing the last digit with F or g.
  const std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // CR LF counts as one terminator, but LF CR and CR NEL are two, so the value no longer ends
  // after the first and is refused. The NUL is added as a string of length one, because a literal
  // would stop before it.
  std::vector<Case> cases{
      {"all sixteen digits", withToken(hex64), Outcome::accepted},
      {"upper case", withToken(std::string(64, 'A')), Outcome::corruptFile},
      {"one upper-case digit", withToken(hex64.substr(0, 63) + "F"), Outcome::corruptFile},
      {"63 digits", withToken(hex64.substr(0, 63)), Outcome::corruptFile},
      {"65 digits", withToken(hex64 + "0"), Outcome::corruptFile},
      {"not a digit", withToken(hex64.substr(0, 63) + "g"), Outcome::corruptFile},
      {"leading space", withToken(" " + hex64), Outcome::corruptFile},
      {"leading line break", withToken("\n" + hex64), Outcome::corruptFile},
      {"trailing space", withToken(hex64 + " "), Outcome::corruptFile},
      {"trailing tab", withToken(hex64 + "\t"), Outcome::corruptFile},
      {"two final line breaks", withToken(hex64 + "\n\n"), Outcome::corruptFile},
      {"LF CR", withToken(hex64 + "\n\r"), Outcome::corruptFile},
      {"CR NEL", withToken(hex64 + "\r\u0085"), Outcome::corruptFile},
      {"final NUL", withToken(hex64 + std::string(1, '\0')), Outcome::corruptFile},
      {"number", file(quoted("kit.local"), "1234", quoted(certificate().base64)),
       Outcome::corruptFile},
      {"missing",
       pairingJson({{"host", quoted("kit.local")}, {"certificate", quoted(certificate().base64)}}),
       Outcome::corruptFile},
  };
  // The end anchor also matches before one line terminator that ends the value.
  for (const std::string end : {"\n", "\r\n", "\r", "\v", "\f", "\u0085", "\u2028", "\u2029"}) {
    // These values are longer than 64 bytes and still pass: 65 with LF, 66 with CR LF or U+0085,
    // and 67 with U+2028, which takes three bytes in UTF-8. A plain test for a length of 64 would
    // refuse them all.
    cases.push_back({"final terminator " + quoted(end), withToken(hex64 + end), Outcome::accepted});
  }
  for (const auto& c : cases) expect(c);
}

TEST_F(PairingCheckTest, CertificateRules) {
  const std::string& base64 = certificate().base64;
  // 64 characters are 16 whole Base64 groups, so the cut falls between groups, and any refusal
  // comes from what a case puts there.
  const std::string firstLine = base64.substr(0, 64);
  const std::string rest = base64.substr(64);
  std::string urlSafe = base64;
  for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // Without a replaced character the URL-safe case would be the valid text itself and would be
  // accepted.
  ASSERT_NE(urlSafe, base64) << "the test certificate's Base64 has neither '+' nor '/'";
  // Eight bytes are cut from the DER before encoding, so the Base64 is well formed and the refusal
  // has to come from reading the certificate.
  std::vector<unsigned char> truncated(certificate().der.begin(), certificate().der.end() - 8);
  g_autofree gchar* truncatedBase64 = g_base64_encode(truncated.data(), truncated.size());
  const std::string truncatedText = truncatedBase64;

  // A line that starts with five hyphens is dropped wherever it stands, whatever follows them;
  // with four it stays and spoils the Base64. One added A leaves an incomplete group. Four added
  // equals signs keep the length a multiple of four, but are refused as padding beyond the end.
  std::vector<Case> cases{
      {"one bare line", withCertificate(base64), Outcome::accepted},
      {"armour lines anywhere",
       withCertificate("-----X\n" + firstLine + "\n----- in the middle\n" + rest + "\n-----"),
       Outcome::accepted},
      {"armour with text after the hyphens",
       withCertificate("-----BEGIN whatever you like\n" + base64 + "\n-----END\n"),
       Outcome::accepted},
      {"four hyphens are not armour", withCertificate("----\n" + base64), Outcome::corruptFile},
      {"a line with a trailing space", withCertificate(firstLine + " \n" + rest),
       Outcome::corruptFile},
      {"a leading space", withCertificate(" " + base64), Outcome::corruptFile},
      {"a tab inside", withCertificate(firstLine + "\t" + rest), Outcome::corruptFile},
      {"URL-safe alphabet", withCertificate(urlSafe), Outcome::corruptFile},
      {"not a whole group", withCertificate(base64 + "A"), Outcome::corruptFile},
      {"padding in the middle", withCertificate("QQ==" + base64), Outcome::corruptFile},
      {"too much padding", withCertificate(base64 + "===="), Outcome::corruptFile},
      {"not a certificate", withCertificate("aGVsbG8gd29ybGQ="), Outcome::corruptFile},
      {"a truncated certificate", withCertificate(truncatedText), Outcome::corruptFile},
      {"empty", withCertificate(""), Outcome::corruptFile},
      {"armour only", withCertificate("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----"),
       Outcome::corruptFile},
      {"number", file(quoted("kit.local"), quoted(validToken), "42"), Outcome::corruptFile},
      {"array of lines", file(quoted("kit.local"), quoted(validToken), "[" + quoted(base64) + "]"),
       Outcome::corruptFile},
      {"missing", pairingJson({{"host", quoted("kit.local")}, {"token", quoted(validToken)}}),
       Outcome::corruptFile},
  };
  // A PEM block cut at each kind of newline; CR LF leaves an empty line that does no harm.
  for (const std::string end : {"\n", "\r\n", "\r", "\v", "\f", "\u0085", "\u2028", "\u2029"}) {
    // If one of these were not taken as a line end, the whole block would be a single line
    // starting with hyphens and would be dropped as armour, leaving no certificate.
    cases.push_back({"PEM block, line end " + quoted(end), withCertificate(certificate().pem(end)),
                     Outcome::accepted});
  }
  for (const auto& c : cases) expect(c);
}

TEST_F(PairingCheckTest, DocumentRulesAndReaderErrors) {
  const std::string valid = withToken(validToken);
  // A host inside a nested object is not the pairing's host, so its 7 does no harm. The nesting
  // cases need a parser that does not use up the stack with depth: 20000 levels in an extra member
  // are accepted, and 30000 closed ones at the top are merely corrupt. The binary text is given
  // its length, as its first byte is NUL and would otherwise end it.
  const std::vector<Case> cases{
      {"other members of every type, kept as written",
       file(quoted("kit.local"), quoted(validToken), quoted(certificate().pem("\r\n")),
            {{"port", "8443"},
             {"nested", "{\"a\": [1, 2.5e3, true, null, {\"host\": 7}]}"},
             {"empty", "\"\""},
             {"text", quoted("caf\u00e9 \u2603")}}),
       Outcome::accepted},
      {"member order and layout are free",
       "\n\t{ \"certificate\" : " + quoted(certificate().base64) +
           " ,\"token\":" + quoted(validToken) + ",\"host\":\"h\"}  \n\n",
       Outcome::accepted},
      {"deeply nested other member",
       file(quoted("kit.local"), quoted(validToken), quoted(certificate().base64),
            {{"deep", repeat("[", 20000) + repeat("]", 20000)}}),
       Outcome::accepted},
      {"top-level array", "[" + valid + "]", Outcome::corruptFile},
      {"empty top-level array", "[]", Outcome::corruptFile},
      {"empty object", "{}", Outcome::corruptFile},
      {"deeply nested top-level array", repeat("[", 30000) + repeat("]", 30000),
       Outcome::corruptFile},
      {"empty file", "", Outcome::reader},
      {"only white space", " \n\t ", Outcome::reader},
      {"top-level string", "\"kit\"", Outcome::reader},
      {"top-level number", "42", Outcome::reader},
      {"top-level null", "null", Outcome::reader},
      {"top-level true", " true ", Outcome::reader},
      {"unterminated object", "{\"host\": \"kit\"", Outcome::reader},
      {"unterminated deep nesting", repeat("[", 30000), Outcome::reader},
      {"trailing comma", "{\"host\": \"kit\",}", Outcome::reader},
      {"comment", "// pairing\n" + valid, Outcome::reader},
      {"single quotes", "{'host': 'kit'}", Outcome::reader},
      {"NaN", "{\"n\": NaN}", Outcome::reader},
      {"two top-level values", valid + "{}", Outcome::reader},
      {"raw control character in a string", "{\"host\": \"a\tb\"}", Outcome::reader},
      {"invalid UTF-8", "{\"host\": \"\xff\xfe\"}", Outcome::reader},
      {"lone surrogate escape", "{\"host\": \"\\ud800\"}", Outcome::reader},
      {"binary", std::string("\0\x01\x02\xff", 4), Outcome::reader},
  };
  for (const auto& c : cases) expect(c);
}

TEST_F(PairingCheckTest, ReaderErrorsDoNotQuoteTheFile) {
  // The parser stops inside the token (a raw tab); its text must not carry the token along.
  const std::string text =
      file(quoted("kit.local"), "\"" + validToken + "\t\"", quoted(certificate().base64));
  const PairingCheck result = checkPairingText(text, reader);
  // If the text were accepted, std::get would throw and the test would fail here.
  const auto& error = std::get<PairingError>(result);
  EXPECT_EQ(error.kind, PairingError::Kind::reader);
  EXPECT_EQ(error.description.find("cccccccc"), std::string::npos) << error.description;
  EXPECT_NE(error.description.find("line"), std::string::npos) << error.description;
}

TEST_F(PairingCheckTest, ReaderErrorsSayWhatIsWrongInPlainWords) {
  struct Sentence {
    std::string text;
    std::string description;
  };
  // Starts the sentences about broken syntax. Empty input and a lone value have sentences of their
  // own, without a position.
  const std::string notJson = "“kit.json” is not valid JSON: ";
  // The column is that of the last character read, not the start of the faulty word. In the fourth
  // case the bare word token starts at column 17, but its t could begin true, so reading stops at
  // the o in column 18. A complete but misplaced string is reported at its closing quote: “kit”
  // without a colon before it spans columns 9 to 13 and gives 13. Text that ends too early has no
  // position.
  const std::vector<Sentence> sentences{
      {"", "“kit.json” is empty: a kit pairing file holds a JSON object."},
      {" \n\t ", "“kit.json” is empty: a kit pairing file holds a JSON object."},
      {"\"kit\"",
       "“kit.json” is not a kit pairing file: its JSON text is a single value, not an object."},
      {"{\"host\": \"kit\", token: 1}",
       notJson + "a member name is missing or not written in double quotes (line 1, column 18)."},
      // Lines are counted, and columns in characters, not bytes.
      {"{\n  \"hôst\": \"kit\",\n  'token': 1\n}",
       notJson + "a member name is missing or not written in double quotes (line 3, column 3)."},
      {"{\"hôst\": \"\xff\"}",
       notJson + "it holds bytes that are not UTF-8 text (line 1, column 11)."},
      {"{\"host\": \"kit\"", notJson + "it ends before the JSON text is complete."},
      {"{\"host\": \"kit", notJson + "it ends before the JSON text is complete."},
      {"{\"host\": \"kit\",}",
       notJson + "a member name is missing or not written in double quotes (line 1, column 16)."},
      {"{\"host\" \"kit\"}",
       notJson + "a member name is not followed by a colon (line 1, column 13)."},
      {"{\"host\": \"kit\" \"token\": 1}",
       notJson + "a comma or the closing brace “}” is missing after a member (line 1, column 22)."},
      {"{\"n\": [1 2]}", notJson + "a comma or the closing bracket “]” is missing after a value in "
                                   "a list (line 1, column 10)."},
      {"{\"n\": NaN}",
       notJson + "a value is missing or not written as JSON: texts go in double quotes, and only "
                 "numbers, true, false and null without (line 1, column 7)."},
      {"{\"n\": -x}",
       notJson + "a number is not written the way JSON writes numbers (line 1, column 8)."},
      {"{\"host\": \"a\tb\"}",
       notJson +
           "a text in double quotes holds a line break, a tab or another control character, which "
           "must be written as an escape such as \\n or \\t (line 1, column 12)."},
      {"{\"host\": \"\\x\"}", notJson + "a text in double quotes holds a backslash escape that "
                                        "JSON does not have (line 1, column 12)."},
      {"{}{}", notJson + "more text follows the end of the JSON text (line 1, column 3)."},
  };
  for (const Sentence& s : sentences) {
    SCOPED_TRACE(s.text);
    // The third argument is the name that the sentences put in quotation marks.
    const PairingCheck result = checkPairingText(s.text, reader, "kit.json");
    const auto* error = std::get_if<PairingError>(&result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, PairingError::Kind::reader);
    EXPECT_EQ(error->description, s.description);
  }
  // Without a name the sentence speaks of the file.
  EXPECT_EQ(std::get<PairingError>(checkPairingText("", reader)).description,
            "The file is empty: a kit pairing file holds a JSON object.");
}

TEST(StoredName, IsTheCertificatesSha256InLowerCaseHex) {
  const TestCertificate first = makeCertificate();
  const TestCertificate second = makeCertificate();
  unsigned char digest[32];
  // The digest is computed here directly with GnuTLS from the DER bytes, so the expected name does
  // not depend on the code under test.
  ASSERT_EQ(gnutls_hash_fast(GNUTLS_DIG_SHA256, first.der.data(), first.der.size(), digest), 0);
  std::string expected;
  for (const unsigned char byte : digest) {
    // Two digits and the closing NUL. The padding keeps a leading zero, so a byte of 10 becomes
    // 0a; without it the name would be shorter for some certificates.
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    expected += pair;
  }
  EXPECT_EQ(storedName(first.der), expected + ".json");
  // 32 bytes give 64 hex digits, and .json adds 5.
  EXPECT_EQ(storedName(first.der).size(), 69u);

  // The name follows the certificate alone: not the host, the token or the layout.
  auto nameOf = [](const std::string& text) {
    // Works for acceptable texts only; for a refused one the std::get in the next line throws and
    // fails the test.
    const PairingCheck result = checkPairingText(text, reader);
    return storedName(std::get<AcceptedPairing>(result).certificate);
  };
  const std::string one = pairingJson({{"host", quoted("a")},
                                       {"token", quoted(validToken)},
                                       {"certificate", quoted(first.base64)}});
  // Differs from the first text in host, token and certificate layout, PEM lines instead of one
  // bare line, yet decodes to the same DER.
  const std::string other = pairingJson({{"host", quoted("b")},
                                         {"token", quoted(std::string(64, '0'))},
                                         {"certificate", quoted(first.pem("\n"))}});
  // Repeats the host and token of the first text, so a different name can only come from the
  // certificate.
  const std::string different = pairingJson({{"host", quoted("a")},
                                             {"token", quoted(validToken)},
                                             {"certificate", quoted(second.base64)}});
  EXPECT_EQ(nameOf(one), nameOf(other));
  EXPECT_NE(nameOf(one), nameOf(different));
}

}  // namespace
}  // namespace orvelle
