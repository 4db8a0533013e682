// The file system steps of a pairing import on POSIX. Everything below the kits folder is
// reached relative to an open folder with O_NOFOLLOW / O_EXCL, so a symbolic link planted in
// the staging folder's place or at the file's name is never followed; a link at the target name
// is replaced itself by the rename. Data is flushed before it becomes visible and the kits
// folder after it has.
#include "posix/PosixPairingFileOperations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "glib/FileDescriptor.h"
#include "posix/FileErrorText.h"
#include "posix/ReadWrite.h"

namespace orvelle {
namespace {

// An empty folder adds no slash, so a relative path stays relative: "" and "a" give "a", "/" and
// "a" give "/a", "/a" and "b" give "/a/b".
std::string joinPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (path.empty()) return std::string(name);
  if (path.back() != '/') path += '/';
  path += name;
  return path;
}

// Flushes a folder's entries to disk; 0, or -1 with errno set.
int flushFolder(const std::string& path) {
  FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return -1;
  return ::fsync(folder.get());
}

struct CloseListing {
  void operator()(DIR* listing) const { ::closedir(listing); }
};
using Listing = std::unique_ptr<DIR, CloseListing>;

// Removes everything inside the open folder `folder`, without following links.
void removeContents(int folder) {
  // closedir also closes the descriptor under the listing, so the listing gets a duplicate and
  // `folder` stays open for the unlinkat calls below.
  FileDescriptor listed(::dup(folder));
  if (!listed.valid()) return;
  const Listing entries(::fdopendir(listed.get()));
  if (entries == nullptr) return;
  listed.release();  // the listing owns it now
  while (const dirent* entry = ::readdir(entries.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Files and links go at once. On Linux EISDIR marks a folder, which has to be emptied first;
    // after another error the entry stays and the loop moves on.
    if (::unlinkat(folder, entry->d_name, 0) == 0 || errno != EISDIR) continue;
    FileDescriptor inner(
        ::openat(folder, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (inner.valid()) removeContents(inner.get());
    ::unlinkat(folder, entry->d_name, AT_REMOVEDIR);
  }
}

// openKitsFolder must succeed first, because the other steps reach their names through kits_. A
// run then goes createFolder, writeFile, restrictToOwner, moveIntoPlace, and removeFolder whether
// or not those last three worked. As kits_ is the open folder and not its path, renaming a folder
// above it during a run does not divert the later steps.
class PosixPairingFileOperations final : public PairingFileOperations {
 public:
  FileOperationError openKitsFolder(const std::string& path) override {
    kitsPath_ = path;
    // Dropped first, so that a failed call does not leave the folder of an earlier one in use.
    kits_.reset();
    if (auto error = createFolders(path)) return error;
    // No O_NOFOLLOW here: the kits folder itself may be a link to a folder, just as createFolders
    // accepts one.
    FileDescriptor kits(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!kits.valid()) return fileErrorText("Could not open the folder", path, errno);
    kits_ = std::move(kits);
    return {};
  }

  FileOperationError createFolder(const std::string& name) override {
    const std::string path = joinPath(kitsPath_, name);
    // mkdirat fails with EEXIST on whatever already has the name, even a link, so success means a
    // new folder.
    if (::mkdirat(kits_.get(), name.c_str(), 0700) != 0) {
      return fileErrorText("Could not create the folder", path, errno);
    }
    FileDescriptor folder(
        ::openat(kits_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The umask can take bits from the mode given to mkdirat: 0277 would leave 0500. fchmod
    // ignores the umask.
    if (!folder.valid() || ::fchmod(folder.get(), 0700) != 0) {
      // Kept because unlinkat may overwrite errno before the message is built.
      const int error = errno;
      ::unlinkat(kits_.get(), name.c_str(), AT_REMOVEDIR);
      return fileErrorText("Could not set the permissions of", path, error);
    }
    return {};
  }

  FileOperationError writeFile(const std::string& folder, const std::string& name,
                               const std::string& bytes) override {
    const std::string path = joinPath(joinPath(kitsPath_, folder), name);
    FileDescriptor inside = openFolder(folder);
    if (!inside.valid()) return fileErrorText("Could not write", path, errno);
    // With 0600 from the start, group and others have no access even before restrictToOwner runs.
    FileDescriptor file(::openat(inside.get(), name.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return fileErrorText("Could not write", path, errno);
    // The order matters: fsync covers only what is already written, and some file systems report a
    // failed write only at close. After a failure the partial file stays in the staging folder
    // until removeFolder.
    if (!writeFully(file.get(), bytes.data(), bytes.size()) || ::fsync(file.get()) != 0 ||
        file.close() != 0) {
      return fileErrorText("Could not write", path, errno);
    }
    return {};
  }

  FileOperationError restrictToOwner(const std::string& folder, const std::string& name) override {
    const std::string path = joinPath(joinPath(kitsPath_, folder), name);
    FileDescriptor inside = openFolder(folder);
    if (!inside.valid()) return fileErrorText("Could not set the permissions of", path, errno);
    // O_NONBLOCK keeps the open from waiting should a pipe have taken the name.
    FileDescriptor file(
        ::openat(inside.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // This second fsync takes the new mode to disk before the rename makes the file visible.
    if (!file.valid() || ::fchmod(file.get(), 0600) != 0 || ::fsync(file.get()) != 0) {
      return fileErrorText("Could not set the permissions of", path, errno);
    }
    return {};
  }

  FileOperationError moveIntoPlace(const std::string& folder, const std::string& name,
                                   const std::string& target) override {
    const std::string path = joinPath(kitsPath_, target);
    FileDescriptor inside = openFolder(folder);
    if (!inside.valid()) return fileErrorText("Could not move the file to", path, errno);
    if (::renameat(inside.get(), name.c_str(), kits_.get(), target.c_str()) != 0) {
      return fileErrorText("Could not move the file to", path, errno);
    }
    // The rename has already happened here: an error means it may not survive a crash, not that
    // the target is unchanged.
    if (::fsync(kits_.get()) != 0) return fileErrorText("Could not save", path, errno);
    return {};
  }

  void removeFolder(const std::string& name) override {
    FileDescriptor folder(
        ::openat(kits_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.valid()) {
      removeContents(folder.get());
      ::unlinkat(kits_.get(), name.c_str(), AT_REMOVEDIR);
    } else if (errno == ELOOP || errno == ENOTDIR) {
      ::unlinkat(kits_.get(), name.c_str(), 0);  // something else took its name: only that goes
    }
  }

 private:
  // On failure errno still holds openat's reason, which callers put in their message, so they
  // check the result before another system call.
  FileDescriptor openFolder(const std::string& name) const {
    return FileDescriptor(
        ::openat(kits_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }

  // Like `mkdir -p`, but every folder it makes gets exactly 0700 (whatever the umask) and is
  // flushed into its parent; existing folders, links to folders included, are left alone.
  static FileOperationError createFolders(const std::string& path) {
    // "/a//b" makes "/a" with parent "/", then "/a/b" with parent "/a"; the empty part between the
    // slashes is skipped. A relative "a/b" starts with parent "." instead.
    std::string prefix = path.starts_with('/') ? "/" : "";
    std::string parent = path.starts_with('/') ? "/" : ".";
    std::size_t start = 0;
    while (start < path.size()) {
      std::size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      if (end > start) {
        prefix = joinPath(prefix, std::string_view(path).substr(start, end - start));
        if (auto error = createFolder(prefix, parent)) return error;
        parent = prefix;
      }
      start = end + 1;
    }
    return {};
  }

  static FileOperationError createFolder(const std::string& path, const std::string& parent) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      if (errno != ENOENT) return fileErrorText("Could not create the folder", path, errno);
      if (::mkdir(path.c_str(), 0700) == 0) {
        FileDescriptor made(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made.valid() || ::fchmod(made.get(), 0700) != 0) {
          return fileErrorText("Could not set the permissions of", path, errno);
        }
        // The new folder's entry is stored in its parent, so that is what gets flushed.
        if (flushFolder(parent) != 0)
          return fileErrorText("Could not create the folder", path, errno);
        return {};
      }
      // EEXIST after ENOENT means that someone else made the folder in between, or that the name
      // is a link leading nowhere. The second stat accepts the first case and fails on the other.
      if (errno != EEXIST) return fileErrorText("Could not create the folder", path, errno);
      if (::stat(path.c_str(), &info) != 0) {
        return fileErrorText("Could not create the folder", path, errno);
      }
    }
    // stat succeeded, so errno says nothing about a file in the way; ENOTDIR is given as the
    // reason.
    if (!S_ISDIR(info.st_mode)) return fileErrorText("Could not create the folder", path, ENOTDIR);
    return {};
  }

  // Used for error texts only; the steps themselves go through kits_.
  std::string kitsPath_;
  FileDescriptor kits_;
};

}  // namespace

std::unique_ptr<PairingFileOperations> makePosixPairingFileOperations() {
  return std::make_unique<PosixPairingFileOperations>();
}

}  // namespace orvelle
