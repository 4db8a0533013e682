// The kit service's parent: `service-guard <application pid> <service>`.
//
// The application spawns the guard in a process group of its own, with the service's standard
// output pipe as its standard output and a report pipe as descriptor 3. The guard starts the
// service with no arguments, in a process group of its own and with everything else as it was
// inherited, and stays its parent until the service and everything it started have ended, so
// that nothing of the service outlives the application, however the application ends:
//
// - The guard is a child subreaper: whatever the service starts and leaves behind becomes the
//   guard's child, also when it has left the service's process group or session (setsid).
// - SIGTERM, SIGINT or SIGHUP starts the end: from the application at quit, or as the guard's
//   parent-death signal when the application dies, even by SIGKILL. The guard sends SIGTERM to
//   the service's group and to every other process descending from it, gives them the grace,
//   then sends SIGKILL to all of them until none is left. Signals repeated meanwhile change
//   nothing.
// - It reports on descriptor 3 (ServiceGuardReport.h): that the service runs (with its pid) or
//   why it could not be run; and, as soon as it has ended, the service's wait status, while
//   what the service left behind may still run. It exits once it has no child left, with the
//   service's status: the same exit code, or the same signal.
//
// No signal handler is installed: the guard blocks the signals it cares for and takes them with
// sigtimedwait, so none of its code runs inside a handler. Between fork and exec the child calls
// only async-signal-safe functions.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "glib/FileDescriptor.h"
#include "glib/ProcessTable.h"
#include "glib/ServiceGuardReport.h"

namespace orvelle::guard {
namespace {

void report(Report::Kind kind, int value) {
  const Report message{kind, value};
  // With the application gone the write fails (SIGPIPE is blocked), which changes nothing.
  while (write(kReportFd, &message, sizeof message) < 0 && errno == EINTR) {
  }
}

// A line on the standard error, which is the application's.
void warn(const std::string& text) {
  const std::string line = "service-guard: " + text + "\n";
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) return;
}

std::int64_t monotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

class Supervisor {
 public:
  explicit Supervisor(pid_t service) : service_(service) {}

  // Until no child is left; returns what the guard exits with.
  int run(const sigset_t& waited) {
    std::optional<std::int64_t> deadline;
    for (;;) {
      if (!collect()) return exitStatus();
      if (deadline && monotonicMilliseconds() >= *deadline) {
        warn("the kit service or what it started did not end within " +
             std::to_string(kGraceMilliseconds / 1000) + " s of SIGTERM; killing it");
        killAll();
        continue;
      }
      timespec timeout{};
      if (deadline) {
        const std::int64_t left = std::max<std::int64_t>(*deadline - monotonicMilliseconds(), 0);
        timeout.tv_sec = static_cast<time_t>(left / 1000);
        timeout.tv_nsec = static_cast<long>(left % 1000) * 1000000;
      }
      const int received = sigtimedwait(&waited, nullptr, deadline ? &timeout : nullptr);
      const bool toEnd = received == SIGTERM || received == SIGINT || received == SIGHUP;
      if (toEnd && !deadline) {
        deadline = monotonicMilliseconds() + kGraceMilliseconds;
        signalAll(SIGTERM);
      }
      // SIGCHLD, a time-out or an interruption: collect and look again.
    }
  }

 private:
  // Collects every child that has ended; false once there is no child left.
  bool collect() {
    for (;;) {
      int status = 0;
      const pid_t pid = waitpid(-1, &status, WNOHANG);
      if (pid > 0) {
        ended(pid, status);
      } else if (pid == 0) {
        return true;
      } else if (errno != EINTR) {
        return false;  // ECHILD
      }
    }
  }

  void ended(pid_t pid, int status) {
    if (pid != service_) return;
    serviceStatus_ = status;
    report(Report::kEnded, status);
  }

  // `number` to the service's group and to every other living descendant of the guard.
  void signalAll(int number) {
    const std::vector<ProcessEntry> descendants = descendantsOf(getpid(), readProcessTable());
    // The group's id is the service's pid, which stays taken while a member lives; once none
    // does, the number may go to someone else's group.
    bool groupLives = !serviceStatus_;
    for (const ProcessEntry& process : descendants)
      if (process.group == service_ && !process.ended) groupLives = true;
    // The group first: a member that forks meanwhile takes the signal with it.
    if (groupLives) kill(-service_, number);
    for (const ProcessEntry& process : descendants)
      if (process.group != service_ && !process.ended) kill(process.pid, number);
  }

  // SIGKILL to everything, again after each end collected (the ended process's children come
  // to the guard), until no child is left.
  void killAll() {
    for (;;) {
      signalAll(SIGKILL);
      int status = 0;
      const pid_t pid = waitpid(-1, &status, 0);
      if (pid > 0) {
        ended(pid, status);
      } else if (errno != EINTR) {
        return;
      }
    }
  }

  int exitStatus() const {
    if (!serviceStatus_) return 127;
    if (WIFEXITED(*serviceStatus_)) return WEXITSTATUS(*serviceStatus_);
    const int number = WTERMSIG(*serviceStatus_);
    // The service's core, if it left one, is its own; the guard leaves none.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(number);
    return 128 + number;
  }

  const pid_t service_;
  std::optional<int> serviceStatus_;
};

}  // namespace
}  // namespace orvelle::guard

int main(int argc, char** argv) {
  using namespace orvelle::guard;
  if (argc != 3) return 127;
  // What the guard needs itself it sets itself, however it was spawned: a group of its own, away
  // from the application's (as the application spawns it anyway), and children to collect
  // (SIGCHLD ignored would collect them unseen).
  setpgid(0, 0);
  signal(SIGCHLD, SIG_DFL);

  sigset_t waited;
  sigemptyset(&waited);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE}) sigaddset(&waited, signal);
  sigset_t inherited;
  sigprocmask(SIG_BLOCK, &waited, &inherited);

  // The application's death is the same request to end as its SIGTERM at quit. The signal
  // follows the application's thread that spawned the guard, its main thread.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The application may have died before the signal was set: then it never comes.
  if (getppid() != static_cast<pid_t>(std::strtol(argv[1], nullptr, 10))) return 127;
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  fcntl(kReportFd, F_SETFD, FD_CLOEXEC);

  // Closed by a successful exec, or given its errno.
  orvelle::Pipe execResult;
  if (!execResult.open()) {
    report(Report::kStartFailed, errno);
    return 127;
  }
  const pid_t guard = getpid();
  const pid_t service = fork();
  if (service == 0) {
    setpgid(0, 0);
    // Should the guard itself be killed, the service hears of it as it would of the application.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != guard) _exit(127);
    sigprocmask(SIG_SETMASK, &inherited, nullptr);
    char* const serviceArgv[] = {argv[2], nullptr};
    // execvp rather than execv: a file without a "#!" line then runs with /bin/sh, as it would
    // from a shell (the path has a '/', so no search of PATH takes place).
    execvp(argv[2], serviceArgv);
    const int error = errno;
    if (write(execResult.write.get(), &error, sizeof error) < 0) _exit(127);
    _exit(127);
  }
  const int forkError = errno;
  execResult.write.reset();
  if (service < 0) {
    report(Report::kStartFailed, forkError);
    return 127;
  }
  // Also here, so that the group exists before anyone can signal it.
  setpgid(service, service);
  // The service alone holds its standard output, so that the application reads its end there.
  close(STDOUT_FILENO);

  int execError = 0;
  ssize_t n;
  do {
    n = read(execResult.read.get(), &execError, sizeof execError);
  } while (n < 0 && errno == EINTR);
  execResult.read.reset();
  if (n == static_cast<ssize_t>(sizeof execError)) {
    while (waitpid(service, nullptr, 0) < 0 && errno == EINTR) {
    }
    report(Report::kStartFailed, execError);
    return 127;
  }
  report(Report::kStarted, service);
  return Supervisor(service).run(waited);
}
