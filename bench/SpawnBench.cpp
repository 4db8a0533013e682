// Starting the kit service from a process the size of the application's: forking with a child
// set-up function (GSubprocess, as the service was started before) against spawning the guard
// that then forks and execs the service (SubprocessService). Both are timed from the call until the
// service's program is running (both calls return only after the exec), side by side, and the
// ratio printed. Needs a display: the process first builds a window with a web view that loads a
// page, as the application has done by the time it starts the service, on the toolkit the
// application is built with (GTK 3 and WebKit2GTK 4.1 under ORVELLE_GTK3, else GTK 4 and
// WebKitGTK 6.0).
//
//   orvelle-spawn-bench [RUNS]      (e.g. xvfb-run -a build/bin/orvelle-spawn-bench 40)
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#if ORVELLE_GTK3
#include <webkit2/webkit2.h>
#else
#include <webkit/webkit.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "glib/SubprocessService.h"

namespace {

pid_t parentPid = 0;

// The child set-up function the service was started with: it makes GLib fork.
void childSetup(gpointer) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parentPid) raise(SIGTERM);
}

double forkOnce(const char* program) {
  g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDIN_INHERIT));
  parentPid = getpid();
  g_subprocess_launcher_set_child_setup(launcher, childSetup, nullptr, nullptr);
  const char* argv[] = {program, nullptr};
  const gint64 start = g_get_monotonic_time();
  g_autoptr(GSubprocess) process = g_subprocess_launcher_spawnv(launcher, argv, nullptr);
  const gint64 end = g_get_monotonic_time();
  if (process == nullptr) std::abort();
  g_subprocess_wait(process, nullptr, nullptr);
  return static_cast<double>(end - start) / 1000;
}

double spawnOnce(const std::string& guard, const char* program) {
  orvelle::SubprocessService service(guard);
  const gint64 start = g_get_monotonic_time();
  if (service.launch(
          program, [](std::string) {}, [] {}))
    std::abort();
  const gint64 end = g_get_monotonic_time();
  service.shutdown();
  return static_cast<double>(end - start) / 1000;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

long residentKiB() {
  g_autofree gchar* status = nullptr;
  if (!g_file_get_contents("/proc/self/status", &status, nullptr, nullptr)) return 0;
  const char* line = g_strstr_len(status, -1, "VmRSS:");
  return line != nullptr ? std::strtol(line + 6, nullptr, 10) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
#if ORVELLE_GTK3
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  const char* toolkit = "GTK 3, WebKit2GTK 4.1";
#else
  gtk_init();
  GtkWidget* window = gtk_window_new();
  GtkWidget* view = webkit_web_view_new();
  gtk_window_set_child(GTK_WINDOW(window), view);
  const char* toolkit = "GTK 4, WebKitGTK 6.0";
#endif
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 760);
  gtk_window_present(GTK_WINDOW(window));
  bool loaded = false;
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                     if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                   }),
                   &loaded);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<h1>Workbench</h1><p>text</p>", nullptr);
  const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (!loaded && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_signal_handlers_disconnect_by_data(view, &loaded);

  const std::string guard = ORVELLE_BENCH_SERVICE_GUARD;
  const char* program = "/bin/true";
  std::vector<double> forked, spawned;
  for (int i = 0; i < runs; ++i) {  // interleaved, so that both see the same machine
    forked.push_back(forkOnce(program));
    spawned.push_back(spawnOnce(guard, program));
  }
  std::printf("Process: GTK window with a WebKit web view (%s), %ld MiB resident; %d runs each\n",
              toolkit, residentKiB() / 1024, runs);
  std::printf("| Start of the service (%s) | Median | Range |\n|---|---|---|\n", program);
  std::printf("| fork, child set-up function (GSubprocess) | %.2f ms | %.2f–%.2f ms |\n",
              median(forked), *std::min_element(forked.begin(), forked.end()),
              *std::max_element(forked.begin(), forked.end()));
  std::printf(
      "| spawn of the guard, which forks and execs the service | %.2f ms | %.2f–%.2f ms |\n",
      median(spawned), *std::min_element(spawned.begin(), spawned.end()),
      *std::max_element(spawned.begin(), spawned.end()));
  std::printf("fork / spawn: %.1f\n", median(forked) / median(spawned));
#if ORVELLE_GTK3
  gtk_widget_destroy(window);
#else
  gtk_window_destroy(GTK_WINDOW(window));
#endif
  return 0;
}
