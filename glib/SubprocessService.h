// The local kit service as a grandchild process: stdout a pipe, everything else inherited. The
// service guard (ServiceGuard.cpp) is the application's child and the service's parent; it tells
// when the service has ended and, at the end, takes down the service and whatever it started.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <string>
#include <thread>

#include "desktop/ShellPlatform.h"
#include "glib/FileDescriptor.h"
#include "glib/GObjectPtr.h"

namespace orvelle {

class SubprocessService final : public ChildProcess {
 public:
  // `guard` is the service guard's program.
  explicit SubprocessService(std::string guard);
  ~SubprocessService() override;
  SubprocessService(const SubprocessService&) = delete;
  SubprocessService& operator=(const SubprocessService&) = delete;

  std::optional<std::string> launch(const std::string& executable,
                                    std::function<void(std::string)> originReader,
                                    std::function<void()> terminationHandler) override;
  bool isRunning() override { return running_; }
  // Asks the guard to end the service: SIGTERM to the service and whatever it started, without
  // waiting.
  void terminate() override;

  // At the end of the run, on the main thread, after the window has gone: asks the guard to end
  // the service (once) and waits for the guard, which gives what is left of the service a grace
  // of 2 s after SIGTERM, then kills it; the stdout reader is stopped and joined; the handlers
  // are released. Later calls do nothing.
  void shutdown();

 private:
  void readStdout();
  void guardReported();

  std::string guard_;
  pid_t pid_ = 0;  // the guard's
  FileDescriptor reports_;
  bool running_ = false;
  bool signalled_ = false;
  guint reportWatch_ = 0;
  GObjectPtr<GCancellable> cancellable_{g_cancellable_new()};
  GObjectPtr<GInputStream> stdout_;
  std::thread reader_;
  std::function<void(std::string)> originReader_;
  std::function<void()> terminationHandler_;
};

}  // namespace orvelle
