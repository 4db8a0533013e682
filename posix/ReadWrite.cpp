#include "posix/ReadWrite.h"

#include <unistd.h>

#include <cerrno>

namespace orvelle {
namespace {

// Calls `transfer(done)` until `size` bytes are done or it moves none; -1 with errno set on an
// error other than an interruption.
template <typename Transfer>
ssize_t transferFully(std::size_t size, Transfer transfer) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = transfer(done);
    if (count < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (count == 0) break;
    done += static_cast<std::size_t>(count);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

ssize_t readFully(int fd, char* data, std::size_t size) {
  return transferFully(size,
                       [&](std::size_t done) { return ::read(fd, data + done, size - done); });
}

bool writeFully(int fd, const char* data, std::size_t size) {
  const ssize_t written =
      transferFully(size, [&](std::size_t done) { return ::write(fd, data + done, size - done); });
  if (written < 0) return false;
  if (static_cast<std::size_t>(written) == size) return true;
  errno = EIO;  // a write that took nothing and said nothing
  return false;
}

}  // namespace orvelle
