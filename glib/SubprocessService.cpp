#include "glib/SubprocessService.h"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "glib/ServiceGuardReport.h"
#include "glib/StartupTrace.h"

extern char** environ;

namespace orvelle {
namespace {

using guard::kReportFd;
using guard::Report;

// How long, beyond the grace it gives the service, the guard may take to end before it is
// killed itself: it has only to collect what it killed.
constexpr gint64 kGuardMarginMicroseconds = 1000000;

// A descriptor of its own at 3 or above, so that the child's dup2 onto 1 and 3 cannot clobber
// one of them; close-on-exec in the application.
FileDescriptor aboveStandardStreams(FileDescriptor fd) {
  if (fd.get() > kReportFd) return fd;
  return FileDescriptor(fcntl(fd.get(), F_DUPFD_CLOEXEC, kReportFd + 1));
}

bool openAboveStandardStreams(Pipe& pipe) {
  if (!pipe.open()) return false;
  pipe.read = aboveStandardStreams(std::move(pipe.read));
  pipe.write = aboveStandardStreams(std::move(pipe.write));
  return pipe.read.valid() && pipe.write.valid();
}

std::string launchError(const std::string& program, int error) {
  return "Failed to execute child process “" + program + "” (" + g_strerror(error) + ")";
}

// Reads one report; false at end of file or on an error.
bool readReport(int fd, Report& report) {
  ssize_t n;
  do {
    n = read(fd, &report, sizeof report);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof report);
}

void collect(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void logEnd(int status) {
  if (WIFEXITED(status))
    g_debug("The kit service exited with status %d", WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    g_debug("The kit service was ended by signal %d", WTERMSIG(status));
}

}  // namespace

SubprocessService::SubprocessService(std::string guard) : guard_(std::move(guard)) {}

SubprocessService::~SubprocessService() { shutdown(); }

std::optional<std::string> SubprocessService::launch(const std::string& executable,
                                                     std::function<void(std::string)> originReader,
                                                     std::function<void()> terminationHandler) {
  Pipe output, report;
  if (!openAboveStandardStreams(output) || !openAboveStandardStreams(report))
    return launchError(executable, errno);

  traceStartup("starting the service");
  // Spawned, not forked: the guard does what needs code in the child. It gets its own process
  // group, away from the signals a terminal sends to the application's; stdin, stderr,
  // environment and working folder are the application's.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, report.write.get(), kReportFd);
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

  // The guard's parent-death signal follows the thread that spawned; this is the main thread,
  // which lives for the whole run.
  const std::string parent = std::to_string(getpid());
  const char* argv[] = {guard_.c_str(), parent.c_str(), executable.c_str(), nullptr};
  pid_t pid = 0;
  const int spawnError = posix_spawn(&pid, guard_.c_str(), &actions, &attributes,
                                     const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawnError != 0) return launchError(guard_, spawnError);

  // The guard's first report comes once the service's program runs, or could not be run.
  output.write.reset();
  report.write.reset();
  Report first;
  if (!readReport(report.read.get(), first) || first.kind != Report::kStarted) {
    collect(pid);
    if (first.kind == Report::kStartFailed) return launchError(executable, first.value);
    return "The service guard “" + guard_ + "” ended before it started “" + executable + "”";
  }

  traceStartup("service started");
  pid_ = pid;
  reports_ = std::move(report.read);
  running_ = true;
  originReader_ = std::move(originReader);
  terminationHandler_ = std::move(terminationHandler);
  reportWatch_ = g_unix_fd_add(
      reports_.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](gint, GIOCondition, gpointer data) -> gboolean {
        static_cast<SubprocessService*>(data)->guardReported();
        return G_SOURCE_REMOVE;
      },
      this);

  stdout_.reset(g_unix_input_stream_new(output.read.release(), TRUE));  // the stream owns it
  reader_ = std::thread(&SubprocessService::readStdout, this);
  return std::nullopt;
}

// On the main thread: the service has ended (the guard reports its status, then nothing more),
// or the guard itself has gone without a word, which ends the service too (it gets SIGTERM).
void SubprocessService::guardReported() {
  reportWatch_ = 0;
  Report ended;
  if (readReport(reports_.get(), ended) && ended.kind == Report::kEnded)
    logEnd(ended.value);
  else
    g_warning("The kit service's guard ended before the service");
  running_ = false;
  if (terminationHandler_) terminationHandler_();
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
  kill(pid_, SIGTERM);
}

void SubprocessService::shutdown() {
  if (pid_ != 0) {
    if (!signalled_) kill(pid_, SIGTERM);
    signalled_ = true;
    const gint64 deadline =
        g_get_monotonic_time() + guard::kGraceMilliseconds * 1000 + kGuardMarginMicroseconds;
    pid_t ended;
    while ((ended = waitpid(pid_, nullptr, WNOHANG)) == 0 && g_get_monotonic_time() < deadline)
      g_usleep(10000);
    if (ended == 0) {
      g_warning("The kit service's guard did not end in time; killing it");
      kill(pid_, SIGKILL);
      collect(pid_);
    }
  }
  if (reportWatch_ != 0) g_source_remove(reportWatch_);
  reportWatch_ = 0;
  reports_.reset();
  g_cancellable_cancel(cancellable_.get());
  if (reader_.joinable()) reader_.join();
  originReader_ = nullptr;
  terminationHandler_ = nullptr;
  pid_ = 0;
  running_ = false;
}

}  // namespace orvelle
