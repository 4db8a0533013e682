// The local kit service as a GSubprocess: stdout a pipe, everything else inherited.
#pragma once

#include <gio/gio.h>

#include "app/ShellPlatform.h"

namespace orvelle::gtk {

class SubprocessService final : public ChildProcess {
 public:
  SubprocessService() = default;
  ~SubprocessService() override;
  SubprocessService(const SubprocessService&) = delete;
  SubprocessService& operator=(const SubprocessService&) = delete;

  // Returns the spawn error's text, or nothing on success; originReader runs on a thread of its
  // own with the first stdout read, empty at end of file.
  std::optional<std::string> launch(const std::string& executable,
                                    std::function<void(std::string)> originReader,
                                    std::function<void()> terminationHandler) override;
  bool isRunning() override { return running_; }
  void terminate() override;

 private:
  GSubprocess* process_ = nullptr;
  // Cleared by the wait callback before terminationHandler_ runs; terminate() sends SIGTERM only
  // while it is set.
  bool running_ = false;
  std::function<void()> terminationHandler_;
};

}  // namespace orvelle::gtk
