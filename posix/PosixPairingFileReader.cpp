#include "posix/PosixPairingFileReader.h"

#include <fcntl.h>
#include <gnutls/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <type_traits>

#include "glib/FileDescriptor.h"
#include "posix/FileErrorText.h"
#include "posix/ReadWrite.h"

namespace orvelle {
namespace {

FileUnreadable unreadable(const char* action, const std::string& path, int error) {
  return {fileErrorText(action, path, error)};
}

FileUnreadable notARegularFile(const std::string& path, mode_t mode) {
  if (S_ISDIR(mode)) return unreadable("Could not open", path, EISDIR);
  return {fileErrorText("Could not open", path, "it is not a regular file")};
}

struct CertificateDeinit {
  void operator()(gnutls_x509_crt_t certificate) const { gnutls_x509_crt_deinit(certificate); }
};
using Certificate = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CertificateDeinit>;

}  // namespace

ChosenFile PosixPairingFileReader::read(const std::string& path, std::size_t limit) const {
  // The size first, from the file system, without opening anything that is not a plain file:
  // opening a device can have effects of its own, and reading a pipe can wait for ever.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return unreadable("Could not examine", path, errno);
  if (!S_ISREG(info.st_mode)) return notARegularFile(path, info.st_mode);
  if (static_cast<std::size_t>(info.st_size) > limit) return FileTooLarge{};

  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return unreadable("Could not open", path, errno);
  // The name may have been pointed elsewhere since: judge what was actually opened.
  if (::fstat(file.get(), &info) != 0) return unreadable("Could not examine", path, errno);
  if (!S_ISREG(info.st_mode)) return notARegularFile(path, info.st_mode);
  if (static_cast<std::size_t>(info.st_size) > limit) return FileTooLarge{};

  // Read to the end, but never more than one byte past the limit, whatever size was reported.
  std::string bytes(limit + 1, '\0');
  const ssize_t length = readFully(file.get(), bytes.data(), bytes.size());
  if (length < 0) return unreadable("Could not read", path, errno);
  if (static_cast<std::size_t>(length) > limit) return FileTooLarge{};
  bytes.resize(static_cast<std::size_t>(length));
  return bytes;
}

bool PosixPairingFileReader::isCertificate(const std::vector<unsigned char>& der) const {
  if (der.empty()) return false;
  gnutls_x509_crt_t made = nullptr;
  if (gnutls_x509_crt_init(&made) < 0) return false;
  const Certificate certificate(made);
  const gnutls_datum_t data{const_cast<unsigned char*>(der.data()),
                            static_cast<unsigned int>(der.size())};
  return gnutls_x509_crt_import(certificate.get(), &data, GNUTLS_X509_FMT_DER) >= 0;
}

}  // namespace orvelle
