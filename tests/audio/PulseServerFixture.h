// A private, headless PulseAudio server for tests, with a virtual microphone that plays back
// what the test sends to its speech sink. Each instance has its own temporary folder and socket,
// so tests can run side by side and never touch a desktop's own sound server.
//
// Devices:
//   sink "speech"  → source "microphone" (the default source; 48 kHz mono)
//   sink "other_speech" → source "other_microphone" (44.1 kHz stereo)
//   a loopback from the speech sink's monitor into the sink "keepalive", which keeps the
//   null sink running so that a new recorder's first buffer is not delayed by a second or two.
#pragma once

#include <gio/gio.h>

#include <map>
#include <string>
#include <vector>

namespace orvelle::testing {

class PulseServer {
 public:
  enum class Devices { virtualMicrophones, none };

  // Starts the server and waits until it answers; `isRunning()` tells whether that worked.
  explicit PulseServer(Devices devices = Devices::virtualMicrophones);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool isRunning() const;
  // The server address, as the PULSE_SERVER variable takes it.
  const std::string& address() const { return address_; }
  // Variables a client process needs to use this server (PULSE_SERVER); add them to a child's
  // environment.
  std::map<std::string, std::string> clientEnvironment() const;
  // Points libpulse in this process at the server (PULSE_SERVER).
  void useInThisProcess() const;

  // Plays a raw 16 kHz mono signed 16-bit recording into the speech sink, so that it is heard
  // on the virtual microphone. `wait`: return when playback has ended; otherwise at once.
  bool play(const std::string& rawFile, bool wait = true);
  // Runs pactl with `arguments`; true when it succeeded.
  bool pactl(const std::vector<std::string>& arguments);
  // Removes the source "microphone" (unloads its module).
  bool removeMicrophone();
  // Ends the server at once (SIGKILL) and waits until it is gone.
  void kill();
  // Stops the server (SIGSTOP) so that it accepts connections but answers nothing, or lets it
  // go on again (SIGCONT); returns once the server is in that state.
  void freeze(bool frozen);

 private:
  GSubprocess* spawn(const std::vector<std::string>& argv, bool quiet);
  std::string folder_;
  std::string address_;
  GSubprocess* server_ = nullptr;
  std::vector<GSubprocess*> players_;
};

// A PulseAudio address where no server listens.
std::string missingPulseServerAddress();

}  // namespace orvelle::testing
