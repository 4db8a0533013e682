#include "gtk/RunApplication.h"

#include <glib-unix.h>

#include <csignal>
#include <string>
#include <vector>

#include "app/KitWindow.h"
#include "audio/PulseAudioEngine.h"
#include "glib/GlibMainLoop.h"
#include "glib/StartupTrace.h"
#include "glib/SubprocessService.h"
#include "speech/LinuxSpeechPlatform.h"

namespace orvelle::gtk {
namespace {

// Asked to end by the session (SIGTERM), a terminal (SIGINT) or a terminal that has gone
// (SIGHUP): quit as the menu would. Once the main loop has returned, asking it to quit does
// nothing. SIGHUP ignored from the start (nohup) stays ignored.
class QuitSignals {
 public:
  explicit QuitSignals(GtkApplication* app) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
      struct sigaction inherited = {};
      if (signal == SIGHUP && sigaction(signal, nullptr, &inherited) == 0 &&
          inherited.sa_handler == SIG_IGN)
        continue;
      sources_.push_back(g_unix_signal_add(
          signal,
          [](gpointer data) -> gboolean {
            g_application_quit(G_APPLICATION(data));
            return G_SOURCE_CONTINUE;
          },
          app));
    }
  }
  ~QuitSignals() {
    for (guint source : sources_) g_source_remove(source);
  }
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  std::vector<guint> sources_;
};

}  // namespace

int runApplication(const MakeShell& makeShell) {
  traceStartup("main");
  // Declared first, so that it goes last: everything below may hold on to it.
  g_autoptr(GtkApplication) app = gtk_application_new(ORVELLE_APP_ID, G_APPLICATION_DEFAULT_FLAGS);
  // Next, so that they go just before it, at the very end: the signals stay handled through the
  // whole quit, and the same signal repeated meanwhile (a second Ctrl+C, a session that asks
  // again) is taken in, not left to end the process before the service is down.
  const QuitSignals quitSignals(app);

  std::optional<InstallLayout> layout;
  if (auto executable = runningExecutablePath()) layout = installLayoutFor(*executable);

  // The order of declaration is the order of need: each object outlives those that use it, and
  // the delegate, held by the shell, goes with the shell on this thread.
  GlibMainLoop mainLoop;
  SubprocessService service(layout ? layout->serviceGuard : std::string());
  speech::LinuxPermissions permissions;
  speech::LinuxSpeechRecognizerFactory recognizers;
  audio::PulseAudioEngineFactory audioEngines(mainLoop);
  const std::unique_ptr<ApplicationShell> shell = makeShell(app, layout);

  ShellPlatform platform;
  platform.application = shell.get();
  platform.service = &service;
  platform.mainLoop = &mainLoop;
  platform.speech.permissions = &permissions;
  platform.speech.recognizers = &recognizers;
  platform.speech.audioEngines = &audioEngines;
  platform.speech.mainLoop = &mainLoop;

  auto kitWindow = std::make_shared<KitWindow>(platform);
  shell->setDelegates({kitWindow, kitWindow, kitWindow});

  // Command-line arguments are not read.
  g_application_run(G_APPLICATION(app), 0, nullptr);

  // The window goes at once; only then may a service that ignores SIGTERM cost its grace.
  g_autoptr(GList) windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next)
    gtk_widget_set_visible(GTK_WIDGET(w->data), FALSE);
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  // No thread or handler of the service outlives this.
  service.shutdown();
  return 0;
}

}  // namespace orvelle::gtk
