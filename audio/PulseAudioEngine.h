// Microphone capture from the sound server's default input with libpulse, on libpulse's
// threaded main loop: the server's callbacks run on that loop's thread (the audio thread), and
// the main thread never waits for the server.
#pragma once

#include <memory>

#include "desktop/MainLoop.h"
#include "desktop/SpeechPlatform.h"

namespace orvelle::audio {

class PulseAudioEngineFactory final : public dictation::AudioEngineFactory {
 public:
  // Configuration changes are delivered through `mainLoop`, which must outlive the engines.
  explicit PulseAudioEngineFactory(MainLoop& mainLoop) : mainLoop_(mainLoop) {}
  std::unique_ptr<dictation::AudioEngine> makeEngine() override;

 private:
  MainLoop& mainLoop_;
};

// One engine per recording. It connects to the server at first use. `readInputFormat()` answers
// the default source's own rate and channels (0 Hz and 0 channels when there is no server, no
// default source or no answer within a second). Whatever the source's format, the tap receives
// 16 kHz mono signed 16-bit samples, converted by the server, which is what on-device
// recognition takes. No call waits for the server: every answer is posted to the main loop.
class PulseAudioEngine final : public dictation::AudioEngine {
 public:
  explicit PulseAudioEngine(MainLoop& mainLoop);
  ~PulseAudioEngine() override;
  PulseAudioEngine(const PulseAudioEngine&) = delete;
  PulseAudioEngine& operator=(const PulseAudioEngine&) = delete;

  void readInputFormat(std::function<void(dictation::AudioFormat)> answer) override;
  void installTap(size_t bufferFrames, const dictation::AudioFormat& format,
                  std::function<void(const dictation::AudioBuffer&)> tap) override;
  void removeTap() override;
  void prepare() override {}
  // Opens a record stream on the default source that follows it; answers false when the server
  // is missing, refuses the stream or does not answer within a second.
  void start(std::function<void(bool)> started) override;
  // After this returns the tap is not called, no configuration change is delivered and a start
  // under way is not answered.
  void stop() override;
  // One notification per started capture: a switch of the default source, removal of the
  // source in use, the stream being moved or ended by the server, or the server going away.
  std::unique_ptr<dictation::Observation> observeConfigurationChanges(
      std::function<void()> changed) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvelle::audio
