// The local kit service as a child process: stdout a pipe, everything else inherited. It runs in
// a process group of its own, so that quitting reaches whatever the service started too.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <string>
#include <thread>

#include "desktop/ShellPlatform.h"
#include "glib/GObjectPtr.h"

namespace orvelle {

class SubprocessService final : public ChildProcess {
 public:
  // `guard` is the program that sets the parent-death signal and then execs the service.
  explicit SubprocessService(std::string guard);
  ~SubprocessService() override;
  SubprocessService(const SubprocessService&) = delete;
  SubprocessService& operator=(const SubprocessService&) = delete;

  std::optional<std::string> launch(const std::string& executable,
                                    std::function<void(std::string)> originReader,
                                    std::function<void()> terminationHandler) override;
  bool isRunning() override { return running_; }
  // SIGTERM to the service's process group, without waiting.
  void terminate() override;

  // At the end of the run, on the main thread, after the window has gone: what is left of the
  // service's process group gets SIGTERM (once) and a grace of 2 s to end, then SIGKILL; the
  // stdout reader is stopped and joined; the handlers are released. Later calls do nothing.
  void shutdown();

 private:
  void readStdout();

  std::string guard_;
  pid_t pid_ = 0;  // also the process group's id
  bool running_ = false;
  bool signalled_ = false;
  guint childWatch_ = 0;
  GObjectPtr<GCancellable> cancellable_{g_cancellable_new()};
  GObjectPtr<GInputStream> stdout_;
  std::thread reader_;
  std::function<void(std::string)> originReader_;
  std::function<void()> terminationHandler_;
};

}  // namespace orvelle
