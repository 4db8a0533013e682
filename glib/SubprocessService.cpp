#include "glib/SubprocessService.h"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

extern char** environ;

namespace orvelle {
namespace {

// How long what is left of the service's process group has to end after SIGTERM at quit.
constexpr double kGraceSeconds = 2;

// Where the guard reports a failed exec (see ServiceGuard.cpp).
constexpr int kReportFd = 3;

// A descriptor of its own at 3 or above, so that the child's dup2 onto 1 and 3 cannot clobber
// one of them; close-on-exec in the application.
int aboveStandardStreams(int fd) {
  if (fd > kReportFd) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, kReportFd + 1);
  close(fd);
  return moved;
}

struct Pipe {
  int read = -1;
  int write = -1;
  bool open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read = aboveStandardStreams(fds[0]);
    write = aboveStandardStreams(fds[1]);
    return read >= 0 && write >= 0;
  }
  void closeRead() {
    if (read >= 0) close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) close(write);
    write = -1;
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
};

std::string launchError(const std::string& program, int error) {
  return "Failed to execute child process “" + program + "” (" + g_strerror(error) + ")";
}

// True while a process of group `group` has not ended (zombies have).
bool groupHasLivingMember(pid_t group) {
  if (kill(-group, 0) != 0 && errno == ESRCH) return false;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return true;
  bool found = false;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + entry->d_name + "/stat";
    g_autofree gchar* stat = nullptr;
    if (!g_file_get_contents(path.c_str(), &stat, nullptr, nullptr)) continue;
    // pid (comm) state ppid pgrp ...; comm may hold anything, so parse after its last ')'.
    const char* rest = std::strrchr(stat, ')');
    char state = 0;
    int parent = 0, processGroup = 0;
    if (rest == nullptr || std::sscanf(rest + 1, " %c %d %d", &state, &parent, &processGroup) != 3)
      continue;
    if (processGroup == group && state != 'Z' && state != 'X') {
      found = true;
      break;
    }
  }
  closedir(proc);
  return found;
}

}  // namespace

SubprocessService::SubprocessService(std::string guard) : guard_(std::move(guard)) {}

SubprocessService::~SubprocessService() { shutdown(); }

std::optional<std::string> SubprocessService::launch(const std::string& executable,
                                                     std::function<void(std::string)> originReader,
                                                     std::function<void()> terminationHandler) {
  Pipe output, report;
  if (!output.open() || !report.open()) return launchError(executable, errno);

  // Spawned, not forked: the guard sets what needs code in the child. The child gets its own
  // process group; stdin, stderr, environment and working folder are the application's.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, report.write, kReportFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, kReportFd + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  for (int signal : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The parent-death signal follows the thread that spawned; this is the main thread, which
  // lives for the whole run.
  const std::string parent = std::to_string(getpid());
  const char* argv[] = {guard_.c_str(), parent.c_str(), executable.c_str(), nullptr};
  pid_t pid = 0;
  const int spawnError = posix_spawn(&pid, guard_.c_str(), &actions, &attributes,
                                     const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawnError != 0) return launchError(guard_, spawnError);

  // The guard's exec closes the report pipe, or the guard writes the exec's errno and exits.
  output.closeWrite();
  report.closeWrite();
  int execError = 0;
  ssize_t n;
  do {
    n = read(report.read, &execError, sizeof execError);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof execError)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return launchError(executable, execError);
  }

  pid_ = pid;
  running_ = true;
  originReader_ = std::move(originReader);
  terminationHandler_ = std::move(terminationHandler);
  childWatch_ = g_child_watch_add(
      pid,
      [](GPid, gint, gpointer data) {
        auto* self = static_cast<SubprocessService*>(data);
        self->childWatch_ = 0;
        self->running_ = false;
        if (self->terminationHandler_) self->terminationHandler_();
      },
      this);

  stdout_.reset(g_unix_input_stream_new(output.read, TRUE));
  output.read = -1;  // the stream owns it now
  reader_ = std::thread(&SubprocessService::readStdout, this);
  return std::nullopt;
}

// On the reader thread: one read is the announcement; whatever follows is drained and discarded
// so that a service that keeps writing never blocks on a full pipe. Ends at end of file or when
// shutdown() cancels it; it touches nothing but the stream, the cancellable and the reader.
void SubprocessService::readStdout() {
  char buffer[65536];
  gssize n = g_input_stream_read(stdout_.get(), buffer, sizeof buffer, cancellable_.get(), nullptr);
  if (g_cancellable_is_cancelled(cancellable_.get())) return;
  originReader_(n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string());
  while (n > 0)
    n = g_input_stream_read(stdout_.get(), buffer, sizeof buffer, cancellable_.get(), nullptr);
}

void SubprocessService::terminate() {
  if (pid_ == 0 || !running_) return;
  signalled_ = true;
  kill(-pid_, SIGTERM);
}

void SubprocessService::shutdown() {
  if (pid_ != 0 && groupHasLivingMember(pid_)) {
    if (!signalled_) kill(-pid_, SIGTERM);
    signalled_ = true;
    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(kGraceSeconds * 1e6);
    while (groupHasLivingMember(pid_) && g_get_monotonic_time() < deadline) g_usleep(10000);
    if (groupHasLivingMember(pid_)) {
      g_warning("The kit service did not end within %.0f s of SIGTERM; killing it", kGraceSeconds);
      kill(-pid_, SIGKILL);
    }
  }
  g_cancellable_cancel(cancellable_.get());
  if (reader_.joinable()) reader_.join();
  if (childWatch_ != 0) g_source_remove(childWatch_);
  childWatch_ = 0;
  originReader_ = nullptr;
  terminationHandler_ = nullptr;
  pid_ = 0;
  running_ = false;
}

}  // namespace orvelle
