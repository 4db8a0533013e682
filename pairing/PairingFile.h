// The kit pairing file: a small JSON object with a "host", a "token" and a "certificate".
// The check decides whether a chosen file may be stored; the stored name is derived from the
// certificate alone. Errors are values: a file error, the JSON reader's error, or the one
// corrupt-file error that never says which rule failed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pairing/PairingFileReader.h"

namespace orvelle {

// Largest pairing file accepted, in bytes.
inline constexpr std::size_t maximumPairingFileSize = 65536;

struct PairingError {
  enum class Kind {
    file,         // the file could not be examined or read; the platform's text
    reader,       // not a JSON text, or its top-level value is neither object nor array
    corruptFile,  // any rule of the pairing file broken; always the same text
  };
  Kind kind;
  std::string description;

  friend bool operator==(const PairingError&, const PairingError&) = default;
};

// The one description of every rule violation: it names neither the file nor the rule.
extern const char* const corruptFileDescription;

struct AcceptedPairing {
  std::string bytes;                       // the file exactly as read
  std::vector<unsigned char> certificate;  // the certificate's DER bytes
};

using PairingCheck = std::variant<AcceptedPairing, PairingError>;

// The whole check of the file at `path`: its size, its bytes, then the rules of the text, the
// file and its certificate read through `reader`. A file larger than the largest allowed size
// breaks a rule; one that cannot be read gives the platform's text.
PairingCheck checkPairingFile(const std::string& path, const PairingFileReader& reader);

// The part of the check that looks at the bytes already read: JSON, then the member rules. The
// JSON reader's error is a sentence naming the file by `fileName` (its name as shown to the
// user; "The file" when empty), saying what is wrong in plain words and, where it helps, the
// line and column. The certificate is read through `reader`.
PairingCheck checkPairingText(std::string bytes, const PairingFileReader& reader,
                              std::string_view fileName = {});

// The certificate's SHA-256 digest as 64 lower-case hexadecimal digits, followed by ".json".
std::string storedName(const std::vector<unsigned char>& certificate);

}  // namespace orvelle
