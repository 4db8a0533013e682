// Orvelle's entry point: one KitWindow on a GtkApplication, run until the application quits.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <memory>

#include "app/KitWindow.h"
#include "audio/PulseAudioEngine.h"
#include "gtk/GtkShell.h"
#include "gtk/StartupTrace.h"
#include "gtk/SubprocessService.h"
#include "platform/GlibMainLoop.h"
#include "platform/InstallLayout.h"
#include "speech/LinuxSpeechPlatform.h"

int main() {
  using namespace orvelle;
  gtk::traceStartup("main");
  GtkApplication* app = gtk_application_new(ORVELLE_APP_ID, G_APPLICATION_DEFAULT_FLAGS);

  std::optional<InstallLayout> layout;
  if (auto executable = runningExecutablePath()) layout = installLayoutFor(*executable);

  GlibMainLoop mainLoop;
  gtk::SubprocessService service;
  gtk::GtkShell shell(app, layout);

  ShellPlatform platform;
  platform.application = &shell;
  platform.service = &service;
  platform.mainLoop = &mainLoop;
  speech::LinuxPermissions permissions;
  speech::LinuxSpeechRecognizerFactory recognizers;
  audio::PulseAudioEngineFactory audioEngines(mainLoop);
  platform.speech.permissions = &permissions;
  platform.speech.recognizers = &recognizers;
  platform.speech.audioEngines = &audioEngines;
  platform.speech.mainLoop = &mainLoop;

  auto delegate = std::make_shared<KitWindow>(platform);
  shell.setDelegate(delegate);

  // Asked to end by the session (SIGTERM) or a terminal (SIGINT): quit as the menu would.
  for (int signal : {SIGTERM, SIGINT}) {
    g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          g_application_quit(G_APPLICATION(data));
          return G_SOURCE_CONTINUE;
        },
        app);
  }

  // Command-line arguments are not read.
  g_application_run(G_APPLICATION(app), 0, nullptr);
  g_object_unref(app);
  return 0;
}
