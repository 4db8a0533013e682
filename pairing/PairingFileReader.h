// What checking a pairing file needs of the platform: the chosen file's bytes, and whether some
// bytes are an X.509 certificate.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

namespace orvelle {

// The chosen file holds more bytes than were asked for.
struct FileTooLarge {};
// The chosen file could not be examined or read, or is no regular file: the platform's text.
struct FileUnreadable {
  std::string description;
};
// The file's bytes, or why there are none.
using ChosenFile = std::variant<std::string, FileTooLarge, FileUnreadable>;

class PairingFileReader {
 public:
  virtual ~PairingFileReader() = default;
  // The bytes of the regular file at `path` when it holds at most `limit` of them. Only regular
  // files are opened, and never more than `limit` + 1 bytes are read, whatever size the file
  // reports. Changes nothing on disk.
  virtual ChosenFile read(const std::string& path, std::size_t limit) const = 0;
  // Whether `der` is one X.509 certificate in DER.
  virtual bool isCertificate(const std::vector<unsigned char>& der) const = 0;
};

}  // namespace orvelle
