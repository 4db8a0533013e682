// An owned POSIX file descriptor, closed when it goes out of scope, and a pipe as two of them.
// Header only, so that any adapter can link it without GLib.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace orvelle {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up to whoever takes it over, unclosed.
  int release() { return std::exchange(fd_, -1); }
  // Closes now and reports close's own result (0, or -1 with errno set).
  int close() { return ::close(std::exchange(fd_, -1)); }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// Both ends of a pipe, each closed when it goes out of scope.
struct Pipe {
  FileDescriptor read;
  FileDescriptor write;
  // A new pipe, close-on-exec at both ends, in place of this one; false with errno set when
  // there is none.
  bool open() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    read = FileDescriptor(ends[0]);
    write = FileDescriptor(ends[1]);
    return true;
  }
};

}  // namespace orvelle
