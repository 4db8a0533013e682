// The reference kit service: serves the workbench on a free loopback port, announces its address
// on standard output once, and ends cleanly on SIGTERM or SIGINT.
#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include "kit-backend/KitService.h"
#include "kit-backend/PairedKits.h"

namespace {

gboolean quitLoop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_CONTINUE;
}

// The reader takes the address from a single read, so it must arrive in a single write.
bool announce(const std::string& origin) {
  std::string line = origin + "\n";
  for (;;) {
    ssize_t written = write(STDOUT_FILENO, line.data(), line.size());
    if (written < 0 && errno == EINTR) continue;
    return written == static_cast<ssize_t>(line.size());
  }
}

}  // namespace

int main() {
  // A reader that has gone away must not kill the service mid-write.
  std::signal(SIGPIPE, SIG_IGN);

  GError* error = nullptr;
  kitbackend::KitService service(kitbackend::kitsFolder(), &error);
  if (error != nullptr || service.port() == 0) {
    std::fprintf(stderr, "kit-backend: could not listen: %s\n",
                 error != nullptr ? error->message : "no address");
    g_clear_error(&error);
    return 1;
  }

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  guint term = g_unix_signal_add(SIGTERM, quitLoop, loop);
  guint interrupt = g_unix_signal_add(SIGINT, quitLoop, loop);
  if (!announce(service.origin())) {
    std::fprintf(stderr, "kit-backend: could not announce the address\n");
    return 1;
  }
  g_main_loop_run(loop);
  g_source_remove(term);
  g_source_remove(interrupt);
  g_main_loop_unref(loop);
  return 0;
}
