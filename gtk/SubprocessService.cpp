#include "gtk/SubprocessService.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <thread>
#include <utility>

namespace orvelle::gtk {
namespace {

pid_t parentPid = 0;

// Runs in the child between fork and exec: the service must never outlive the application,
// even when the application dies without quitting. The signal follows the thread that forked,
// so the spawn happens on the main thread, which lives for the whole run.
void childSetup(gpointer) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parentPid) raise(SIGTERM);  // the parent died before prctl took effect
}

// One read is the announcement; whatever follows is drained and discarded so that a service
// that keeps writing never blocks on a full pipe.
void readStdout(GInputStream* stream, std::function<void(std::string)> originReader) {
  char buffer[65536];
  gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
  originReader(n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string());
  while (n > 0) n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
  g_object_unref(stream);
}

}  // namespace

SubprocessService::~SubprocessService() {
  if (process_ != nullptr) g_object_unref(process_);
}

std::optional<std::string> SubprocessService::launch(const std::string& executable,
                                                     std::function<void(std::string)> originReader,
                                                     std::function<void()> terminationHandler) {
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDIN_INHERIT));
  parentPid = getpid();
  g_subprocess_launcher_set_child_setup(launcher, childSetup, nullptr, nullptr);
  const char* argv[] = {executable.c_str(), nullptr};
  GError* error = nullptr;
  process_ = g_subprocess_launcher_spawnv(launcher, argv, &error);
  g_object_unref(launcher);
  if (process_ == nullptr) {
    std::string description = error->message;
    g_error_free(error);
    return description;
  }
  running_ = true;
  terminationHandler_ = std::move(terminationHandler);
  g_subprocess_wait_async(
      process_, nullptr,
      [](GObject*, GAsyncResult*, gpointer data) {
        auto* self = static_cast<SubprocessService*>(data);
        self->running_ = false;
        if (self->terminationHandler_) self->terminationHandler_();
      },
      this);

  GInputStream* stdoutPipe = G_INPUT_STREAM(g_object_ref(g_subprocess_get_stdout_pipe(process_)));
  std::thread(readStdout, stdoutPipe, std::move(originReader)).detach();
  return std::nullopt;
}

void SubprocessService::terminate() {
  if (process_ != nullptr && running_) g_subprocess_send_signal(process_, SIGTERM);
}

}  // namespace orvelle::gtk
