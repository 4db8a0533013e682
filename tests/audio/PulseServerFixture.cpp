/*
 * Runs a private PulseAudio server in a temporary folder and lets tests feed, reconfigure, freeze
 * and kill it. The constructor writes a start script, spawns the server and polls it with pactl; a
 * failed start shows in isRunning(). Child processes get the server's address from spawn() or
 * removeMicrophone(), the test process from useInThisProcess(). Sound played into the `speech`
 * sink comes out of its monitor, which is remapped as the default source `microphone`. The
 * destructor ends players and server before it deletes the folder.
 */
#include "tests/audio/PulseServerFixture.h"

#include <glib/gstdio.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orvelle::testing {
namespace {

// A null sink discards its sound, but its monitor source carries it, and each remap gives such a
// monitor its own name, rate and channel count. removeMicrophone() searches for
// `source_name=microphone ` with the space, so another argument must follow that name.
std::string script(const std::string& socket, PulseServer::Devices devices) {
  std::ostringstream pa;
  pa << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket << "\n";
  if (devices == PulseServer::Devices::virtualMicrophones) {
    pa << "load-module module-null-sink sink_name=speech\n"
          "load-module module-remap-source source_name=microphone master=speech.monitor "
          "rate=48000 channels=1 channel_map=mono\n"
          "load-module module-null-sink sink_name=other_speech\n"
          "load-module module-remap-source source_name=other_microphone "
          "master=other_speech.monitor rate=44100 channels=2\n"
          "load-module module-null-sink sink_name=keepalive\n"
          "load-module module-loopback source=speech.monitor sink=keepalive\n"
          "set-default-sink speech\n"
          "set-default-source microphone\n";
  }
  return pa.str();
}

void removeTree(const std::string& path) {
  GDir* dir = g_dir_open(path.c_str(), 0, nullptr);
  if (dir != nullptr) {
    while (const char* name = g_dir_read_name(dir)) {
      const std::string child = path + "/" + name;
      // G_FILE_TEST_IS_DIR follows symbolic links. Without the second test, a link to a folder
      // would be descended into and files outside this tree deleted.
      if (g_file_test(child.c_str(), G_FILE_TEST_IS_DIR) &&
          !g_file_test(child.c_str(), G_FILE_TEST_IS_SYMLINK)) {
        removeTree(child);
      } else {
        g_unlink(child.c_str());
      }
    }
    g_dir_close(dir);
  }
  g_rmdir(path.c_str());
}

// False for a process that could not be spawned, was ended by a signal or returned a status other
// than 0. The exit status may be asked for only after a normal exit, hence the order. The
// reference stays with the caller.
bool waitFor(GSubprocess* process) {
  return process != nullptr && g_subprocess_wait(process, nullptr, nullptr) &&
         g_subprocess_get_if_exited(process) && g_subprocess_get_exit_status(process) == 0;
}

}  // namespace

PulseServer::PulseServer(Devices devices) {
  gchar* folder = g_dir_make_tmp("orvelle-pulse-XXXXXX", nullptr);
  if (folder == nullptr) return;
  folder_ = folder;
  g_free(folder);
  g_mkdir(folder_.c_str(), 0700);
  for (const char* sub : {"/run", "/home"}) {
    g_mkdir((folder_ + sub).c_str(), 0700);
  }
  const std::string socket = folder_ + "/run/native";
  address_ = "unix:" + socket;
  const std::string scriptFile = folder_ + "/server.pa";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before the server reads it.
  std::ofstream(scriptFile) << script(socket, devices);

  GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
  // Runtime folder and home lie inside the temporary folder, which keeps the server apart from the
  // user's own PulseAudio files.
  g_subprocess_launcher_setenv(launcher, "XDG_RUNTIME_DIR", (folder_ + "/run").c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "HOME", (folder_ + "/home").c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "DBUS_SESSION_BUS_ADDRESS", "disabled:", TRUE);
  g_subprocess_launcher_unsetenv(launcher, "DISPLAY");
  // `-n` leaves out the default script, so the devices are those of script(). Without daemonizing,
  // the server remains the direct child that kill() and freeze() signal, and the idle time of -1
  // keeps it up while no client is connected.
  server_ = g_subprocess_launcher_spawn(launcher, nullptr, "pulseaudio", "-n", "-F",
                                        scriptFile.c_str(), "--daemonize=no", "--exit-idle-time=-1",
                                        "--log-target=stderr", nullptr);
  g_object_unref(launcher);
  if (server_ == nullptr) return;

  // Ready when pactl gets an answer; a server that cannot start has exited by then.
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (!isRunning()) return;
    // Looking for the socket first saves spawning pactl while the server cannot be reached yet.
    // The pauses add up to 200 × 50 ms = 10 s.
    if (g_file_test(socket.c_str(), G_FILE_TEST_EXISTS) && pactl({"info"})) return;
    g_usleep(50 * 1000);
  }
}

PulseServer::~PulseServer() {
  freeze(false);
  for (GSubprocess* player : players_) {
    g_subprocess_force_exit(player);
    g_subprocess_wait(player, nullptr, nullptr);
    g_object_unref(player);
  }
  kill();
  if (!folder_.empty()) removeTree(folder_);
}

// A frozen server still counts as running, since a stopped process has not exited.
bool PulseServer::isRunning() const {
  if (server_ == nullptr) return false;
  // g_subprocess_get_identifier() is NULL once the process has exited and been reaped.
  return g_subprocess_get_identifier(server_) != nullptr;
}

std::map<std::string, std::string> PulseServer::clientEnvironment() const {
  return {{"PULSE_SERVER", address_}};
}

// Overwrites an earlier value and leaves the variable set after this object is gone.
void PulseServer::useInThisProcess() const {
  for (const auto& [name, value] : clientEnvironment()) setenv(name.c_str(), value.c_str(), 1);
}

// The caller owns the returned reference; it is null when the program could not be started.
GSubprocess* PulseServer::spawn(const std::vector<std::string>& argv, bool quiet) {
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(
      quiet ? static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                            G_SUBPROCESS_FLAGS_STDERR_SILENCE)
            : G_SUBPROCESS_FLAGS_NONE);
  for (const auto& [name, value] : clientEnvironment()) {
    g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
  }
  // The pointers borrow from `argv`, and spawnv needs the closing null to find the end.
  std::vector<const gchar*> args;
  for (const std::string& arg : argv) args.push_back(arg.c_str());
  args.push_back(nullptr);
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher, args.data(), nullptr);
  g_object_unref(launcher);
  return process;
}

// Without `wait`, true means merely that the player was started. It then belongs to `players_`,
// and the destructor ends it.
bool PulseServer::play(const std::string& rawFile, bool wait) {
  GSubprocess* player = spawn({"paplay", "--raw", "--rate=16000", "--channels=1", "--format=s16le",
                               "--device=speech", rawFile},
                              true);
  if (player == nullptr) return false;
  if (!wait) {
    players_.push_back(player);
    return true;
  }
  const bool played = waitFor(player);
  g_object_unref(player);
  return played;
}

bool PulseServer::pactl(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  GSubprocess* process = spawn(argv, true);
  const bool succeeded = waitFor(process);
  if (process != nullptr) g_object_unref(process);
  return succeeded;
}

bool PulseServer::removeMicrophone() {
  // Has its own launcher because the output is needed through a pipe, which spawn() does not
  // offer.
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
  for (const auto& [name, value] : clientEnvironment()) {
    g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
  }
  GSubprocess* list =
      g_subprocess_launcher_spawn(launcher, nullptr, "pactl", "list", "short", "modules", nullptr);
  g_object_unref(launcher);
  if (list == nullptr) return false;
  gchar* out = nullptr;
  g_subprocess_communicate_utf8(list, nullptr, nullptr, &out, nullptr, nullptr);
  g_object_unref(list);
  std::istringstream lines(out != nullptr ? out : "");
  g_free(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("module-remap-source") != std::string::npos &&
        line.find("source_name=microphone ") != std::string::npos) {
      // The fields are separated by tabs with the module index first: a line starting
      // "7\tmodule-remap-source" leads to `unload-module 7`.
      return pactl({"unload-module", line.substr(0, line.find('\t'))});
    }
  }
  return false;
}

// Can be called again, as the destructor does after a test has killed the server: the pointer is
// null by then. Waiting makes sure that the process has gone on return.
void PulseServer::kill() {
  if (server_ == nullptr) return;
  g_subprocess_force_exit(server_);
  g_subprocess_wait(server_, nullptr, nullptr);
  g_object_unref(server_);
  server_ = nullptr;
}

void PulseServer::freeze(bool frozen) {
  if (server_ == nullptr) return;
  const char* id = g_subprocess_get_identifier(server_);
  if (id == nullptr) return;
  g_subprocess_send_signal(server_, frozen ? SIGSTOP : SIGCONT);
  // A signal takes effect when the server next runs; until its state says so, it may still
  // answer a client. Wait (at most 5 s) until it is stopped, or running again.
  const std::string statPath = std::string("/proc/") + id + "/stat";
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat(statPath);
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself contain some, so the last one is
    // sought. In "1234 (pulseaudio) S 1" it is at index 16, and the state letter S at 18.
    const auto end = line.rfind(')');
    if (end == std::string::npos || end + 2 >= line.size()) return;  // gone
    const bool stopped = line[end + 2] == 'T';
    // Thawing is done as soon as the state is anything but T, whether the server sleeps or runs.
    if (stopped == frozen) return;
    g_usleep(10 * 1000);
  }
}

// Nothing listens at this path, so connecting fails, whereas a frozen server leaves its client
// waiting.
std::string missingPulseServerAddress() { return "unix:/nonexistent/orvelle-test/pulse/native"; }

}  // namespace orvelle::testing
