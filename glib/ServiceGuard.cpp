// The first program of the kit service's process: `service-guard <application pid> <service>`.
// It ties the process to the application with the parent-death signal, then becomes the service
// by exec, with no arguments and everything else as it was inherited. Setting the signal needs
// code in the child; doing it here rather than between fork and exec lets the application spawn
// instead of forking its whole address space.
//
// File descriptor 3 carries the outcome back: it is closed by a successful exec, or gets the
// exec's errno.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

constexpr int kReportFd = 3;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 127;
  // The signal survives exec (the service is not set-user-id), so it covers the service itself.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The application may have died before the signal was set: then it will never come.
  if (getppid() != static_cast<pid_t>(std::strtol(argv[1], nullptr, 10))) {
    raise(SIGTERM);
    return 127;
  }

  fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
  char* const serviceArgv[] = {argv[2], nullptr};
  // execvp rather than execv: a file without a "#!" line then runs with /bin/sh, as it would
  // from a shell (the path has a '/', so no search of PATH takes place).
  execvp(argv[2], serviceArgv);
  const int error = errno;
  if (write(kReportFd, &error, sizeof error) < 0) return 127;
  return 127;
}
