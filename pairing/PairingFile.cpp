#include "pairing/PairingFile.h"

#include <glib.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "text/Utf8.h"

namespace orvelle {

const char* const corruptFileDescription =
    "The file couldn’t be opened because it isn’t in the correct format.";

namespace {

PairingError corruptFile() { return {PairingError::Kind::corruptFile, corruptFileDescription}; }

// ---- JSON ------------------------------------------------------------------------------------

// Where and why the JSON reader stopped, told the way a user reads it.
struct ReaderFault {
  enum class Kind {
    syntax,       // the text is not written as JSON
    empty,        // nothing but white space
    notAnObject,  // a single value at the top, not an object or an array
  };
  Kind kind = Kind::syntax;
  std::string reason;      // for syntax: what is wrong, in plain words
  std::size_t offset = 0;  // for syntax: the byte the reader stopped at, counted from 1; 0 for
                           // the end of the text
};

bool onlyWhiteSpace(std::string_view text) {
  return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

// What the parser's own text (its context and its complaint) means for a person looking at the
// file. A parser text not known here still gives a plain sentence.
ReaderFault syntaxFault(std::string_view parserText, std::size_t offset) {
  auto says = [parserText](std::string_view words) {
    return parserText.find(words) != std::string_view::npos;
  };
  auto fault = [offset](const char* reason, bool atEnd = false) {
    return ReaderFault{ReaderFault::Kind::syntax, reason, atEnd ? 0 : offset};
  };
  if (says("unexpected end of input") || says("missing closing quote"))
    return fault("it ends before the JSON text is complete", true);
  if (says("expected end of input")) return fault("more text follows the end of the JSON text");
  if (says("ill-formed UTF-8") || says("invalid BOM"))
    return fault("it holds bytes that are not UTF-8 text");
  if (says("control character"))
    return fault(
        "a text in double quotes holds a line break, a tab or another control character, which "
        "must be written as an escape such as \\n or \\t");
  if (says("invalid string"))
    return fault("a text in double quotes holds a backslash escape that JSON does not have");
  if (says("invalid number")) return fault("a number is not written the way JSON writes numbers");
  if (says("while parsing object key"))
    return fault("a member name is missing or not written in double quotes");
  if (says("while parsing object separator"))
    return fault("a member name is not followed by a colon");
  if (says("while parsing object"))
    return fault("a comma or the closing brace “}” is missing after a member");
  if (says("while parsing array"))
    return fault("a comma or the closing bracket “]” is missing after a value in a list");
  if (says("while parsing value"))
    return fault(
        "a value is missing or not written as JSON: texts go in double quotes, and only numbers, "
        "true, false and null without");
  return fault("it is not written as JSON");
}

// Line and column (each counted from 1, the column in characters) of the byte at `offset`
// (counted from 1).
std::pair<std::size_t, std::size_t> lineAndColumn(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, std::min(offset, text.size()));
  std::size_t line = 1;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i + 1 < before.size(); ++i) {
    if (before[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  std::size_t column = 0;
  for (std::size_t i = lineStart; i < before.size(); ++i) {
    if ((static_cast<unsigned char>(before[i]) & 0xC0) != 0x80) ++column;  // not a continuation
  }
  return {line, std::max<std::size_t>(column, 1)};
}

// The sentence the user reads, naming the file (or "The file" without a name).
std::string readerSentence(const ReaderFault& fault, std::string_view text,
                           std::string_view fileName) {
  const std::string file =
      fileName.empty() ? std::string("The file") : "“" + std::string(fileName) + "”";
  switch (fault.kind) {
    case ReaderFault::Kind::empty:
      return file + " is empty: a kit pairing file holds a JSON object.";
    case ReaderFault::Kind::notAnObject:
      return file + " is not a kit pairing file: its JSON text is a single value, not an object.";
    case ReaderFault::Kind::syntax:
      break;
  }
  std::string sentence = file + " is not valid JSON: " + fault.reason;
  if (fault.offset != 0) {
    const auto [line, column] = lineAndColumn(text, fault.offset);
    sentence += " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
  }
  return sentence + ".";
}

// A top-level member as far as the rules look at it: its text when it is a string.
struct Member {
  bool isString = false;
  std::string text;
};

// Reads the JSON text as a stream of events and keeps only what the rules need: whether the
// top-level value is an object, and its members. Nothing is built for the rest, and the parser
// keeps its own nesting on the heap, so deeply nested input costs memory in proportion to its
// size and never stack.
class TopLevelMembers : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool topLevelIsObject = false;
  std::optional<ReaderFault> readerFault;
  std::map<std::string, Member, std::less<>> members;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& text) override { return scalar(Member{true, std::move(text)}); }
  bool binary(binary_t&) override { return scalar(); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) topLevelIsObject = true;
    record(Member{});
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    record(Member{});
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) key_ = std::move(name);
    return true;
  }

  // The parser's text is read for what went wrong and never shown: it quotes the piece of
  // input it stopped in, which may be part of the token.
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& error) override {
    readerFault = syntaxFault(error.what(), position);
    return false;
  }

 private:
  bool scalar(Member member = {}) {
    if (depth_ == 0) {
      // Only an object or an array may stand at the top of the text.
      readerFault = ReaderFault{ReaderFault::Kind::notAnObject, {}, 0};
      return false;
    }
    record(std::move(member));
    return true;
  }
  void record(Member member) {
    // A repeated name: the last one counts.
    if (depth_ == 1 && topLevelIsObject) members[key_] = std::move(member);
  }

  std::size_t depth_ = 0;
  std::string key_;
};

// ---- the member rules ------------------------------------------------------------------------

bool isLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// `^[0-9a-f]{64}$` as a search with the usual regular-expression rules: `$` matches at the end
// of the value and also just before one line terminator that ends it (LF, VT, FF, CR, NEL,
// LINE SEPARATOR, PARAGRAPH SEPARATOR) or before a final CR LF pair.
bool tokenMatches(std::string_view token) {
  constexpr std::size_t digits = 64;
  if (token.size() < digits) return false;
  for (std::size_t i = 0; i < digits; ++i) {
    if (!isLowerHexDigit(token[i])) return false;
  }
  const std::string_view end = token.substr(digits);
  if (end.empty() || end == "\r\n") return true;
  if (end.size() == 1) return end[0] >= '\x0a' && end[0] <= '\x0d';
  return end == "\xc2\x85" || end == "\xe2\x80\xa8" || end == "\xe2\x80\xa9";
}

// The length of the newline character at the start of `text`, or 0: U+000A to U+000D, U+0085,
// U+2028 and U+2029 (the text is valid UTF-8, the reader saw to that).
std::size_t newlineLength(std::string_view text) {
  if (text[0] >= '\x0a' && text[0] <= '\x0d') return 1;
  if (text.starts_with("\xc2\x85")) return 2;
  if (text.starts_with("\xe2\x80\xa8") || text.starts_with("\xe2\x80\xa9")) return 3;
  return 0;
}

// Cuts the value into lines at every newline, drops each line that begins with five hyphens
// (the armour of a PEM block, wherever it stands) and joins the rest with nothing between.
std::string certificateBase64(std::string_view value) {
  std::string joined;
  std::size_t lineStart = 0;
  auto takeLine = [&](std::size_t lineEnd) {
    const std::string_view line = value.substr(lineStart, lineEnd - lineStart);
    if (!line.starts_with("-----")) joined.append(line);
  };
  std::size_t i = 0;
  while (i < value.size()) {
    const std::size_t length = newlineLength(value.substr(i));
    if (length == 0) {
      ++i;
      continue;
    }
    takeLine(i);
    i += length;
    lineStart = i;
  }
  takeLine(value.size());
  return joined;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict Base64 (RFC 4648, standard alphabet, "=" padding): whole groups of four, padding only
// at the very end, no other character anywhere.
std::optional<std::vector<unsigned char>> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with("=")) {
    padding = 1;
  }
  std::vector<unsigned char> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    const bool last = group + 4 == text.size();
    const std::size_t significant = last ? 4 - padding : 4;
    unsigned int bits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int value = 0;
      if (k < significant) {
        value = base64Value(text[group + k]);
        if (value < 0) return std::nullopt;
      }
      bits = (bits << 6) | static_cast<unsigned int>(value);
    }
    bytes.push_back(static_cast<unsigned char>(bits >> 16));
    if (significant > 2) bytes.push_back(static_cast<unsigned char>(bits >> 8));
    if (significant > 3) bytes.push_back(static_cast<unsigned char>(bits));
  }
  return bytes;
}

const Member* stringMember(const TopLevelMembers& json, std::string_view name) {
  const auto found = json.members.find(name);
  if (found == json.members.end() || !found->second.isString) return nullptr;
  return &found->second;
}

}  // namespace

PairingCheck checkPairingText(std::string bytes, const PairingFileReader& reader,
                              std::string_view fileName) {
  TopLevelMembers json;
  try {
    nlohmann::json::sax_parse(bytes, &json, nlohmann::json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& error) {
    if (!json.readerFault) json.readerFault = syntaxFault(error.what(), 0);
  }
  if (json.readerFault) {
    if (onlyWhiteSpace(bytes)) json.readerFault->kind = ReaderFault::Kind::empty;
    return PairingError{PairingError::Kind::reader,
                        decodeUtf8Lossy(readerSentence(*json.readerFault, bytes, fileName))};
  }
  if (!json.topLevelIsObject) return corruptFile();

  const Member* host = stringMember(json, "host");
  if (host == nullptr || host->text.empty()) return corruptFile();

  const Member* token = stringMember(json, "token");
  if (token == nullptr || !tokenMatches(token->text)) return corruptFile();

  const Member* certificateText = stringMember(json, "certificate");
  if (certificateText == nullptr) return corruptFile();
  auto certificate = decodeBase64(certificateBase64(certificateText->text));
  if (!certificate || !reader.isCertificate(*certificate)) return corruptFile();

  return AcceptedPairing{std::move(bytes), std::move(*certificate)};
}

PairingCheck checkPairingFile(const std::string& path, const PairingFileReader& reader) {
  ChosenFile file = reader.read(path, maximumPairingFileSize);
  if (const auto* error = std::get_if<FileUnreadable>(&file)) {
    return PairingError{PairingError::Kind::file, error->description};
  }
  if (std::holds_alternative<FileTooLarge>(file)) return corruptFile();
  g_autofree gchar* name = g_filename_display_basename(path.c_str());
  return checkPairingText(std::move(std::get<std::string>(file)), reader, name);
}

std::string storedName(const std::vector<unsigned char>& certificate) {
  g_autoptr(GChecksum) digest = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(digest, certificate.data(), static_cast<gssize>(certificate.size()));
  return std::string(g_checksum_get_string(digest)) + ".json";  // lower-case hexadecimal
}

}  // namespace orvelle
