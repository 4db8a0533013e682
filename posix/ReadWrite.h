// Whole reads and writes on a file descriptor, as many calls as they take, again after a
// signal.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace orvelle {

// Reads until `size` bytes have come or the file has ended: how many came, or -1 with errno set.
ssize_t readFully(int fd, char* data, std::size_t size);
// Writes all `size` bytes: false, with errno set, on an error.
bool writeFully(int fd, const char* data, std::size_t size);

}  // namespace orvelle
