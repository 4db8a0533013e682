// What the service guard tells the application on the descriptor it is given as 3 (see
// ServiceGuard.cpp): fixed-size messages, each one write well below the pipe's atomic size.
#pragma once

#include <cstdint>

namespace orvelle::guard {

// How long the service and whatever it started have, after SIGTERM at the end, before they are
// killed.
constexpr int kGraceMilliseconds = 2000;

// The descriptor the guard reports on.
constexpr int kReportFd = 3;

struct Report {
  enum Kind : std::int32_t {
    kStarted = 1,      // the service's program runs; value: its pid, also its process group's id
    kStartFailed = 2,  // it could not be run; value: the errno of fork or exec
    kEnded = 3,        // the service has ended; value: its wait status
  };
  std::int32_t kind = 0;
  std::int32_t value = 0;
};

}  // namespace orvelle::guard
