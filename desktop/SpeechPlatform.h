// What the dictation controller needs from the platform: permission queries, a speech
// recognizer with streaming requests, an audio engine with a capture tap, the main queue and
// one-shot main-loop timers (desktop/MainLoop.h). Adapters live in audio/ (PulseAudio) and speech/
// (PocketSphinx); the unit tests drive SpeechInput through fakes of these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/MainLoop.h"

namespace orvelle::dictation {

// Values as the permission queries report them. The two enumerations give 1 and 2 opposite
// names; keep the numbers, the controller's rules are stated by name.
enum class SpeechAuthorization : int {
  notDetermined = 0,
  denied = 1,
  restricted = 2,
  authorized = 3
};
enum class MicrophoneAuthorization : int {
  notDetermined = 0,
  restricted = 1,
  denied = 2,
  authorized = 3
};

class Permissions {
 public:
  virtual ~Permissions() = default;
  virtual SpeechAuthorization speechAuthorizationStatus() = 0;
  // Calls `answer` once, on any thread.
  virtual void requestSpeechAuthorization(std::function<void(SpeechAuthorization)> answer) = 0;
  virtual MicrophoneAuthorization microphoneAuthorizationStatus() = 0;
  // Calls `answer` once, on any thread, with true when access is granted.
  virtual void requestMicrophoneAccess(std::function<void(bool granted)> answer) = 0;
};

// Audio handed to recognition: 16-bit signed mono samples at 16 kHz (the sound server converts
// whatever the input produces).
struct AudioBuffer {
  const int16_t* samples = nullptr;
  size_t frameCount = 0;
};

struct AudioFormat {
  double sampleRate = 0;      // hertz; 0 (or NaN) when there is no usable input
  unsigned channelCount = 0;  // 0 when there is no usable input
};

// Receives captured audio. `append` is called on the audio thread; `endAudio` on the main
// thread. Implementations are thread-safe for exactly that use.
class RecognitionRequest {
 public:
  virtual ~RecognitionRequest() = default;
  virtual void setRequiresOnDeviceRecognition(bool) = 0;
  virtual void setShouldReportPartialResults(bool) = 0;
  virtual void append(const AudioBuffer& buffer) = 0;
  virtual void endAudio() = 0;
};

class RecognitionTask {
 public:
  virtual ~RecognitionTask() = default;
  // Stops recognition; handler calls already on their way may still arrive.
  virtual void cancel() = 0;
};

// One call of the recognition result handler, reduced to plain values on the recognizer's
// thread: the best transcript (absent when there is no result), whether it is the last one,
// and whether the platform reported an error.
struct RecognitionResult {
  std::optional<std::string> transcript;
  bool isFinal = false;
  bool failed = false;
};

class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  virtual bool isAvailable() = 0;
  virtual bool supportsOnDeviceRecognition() = 0;
  // The request is shared: the controller, the capture tap and the running task each hold it,
  // so whichever lets go last frees it.
  virtual std::shared_ptr<RecognitionRequest> makeRequest() = 0;
  // `handler` is called repeatedly on any thread: partial results, then a final result or an
  // error.
  virtual std::unique_ptr<RecognitionTask> recognitionTask(
      std::shared_ptr<RecognitionRequest> request,
      std::function<void(RecognitionResult)> handler) = 0;
};

class SpeechRecognizerFactory {
 public:
  virtual ~SpeechRecognizerFactory() = default;
  // A recognizer for the user's current speech language, or null when none can be made.
  virtual std::shared_ptr<SpeechRecognizer> makeRecognizer() = 0;
};

// A registration that lasts as long as the object.
class Observation {
 public:
  virtual ~Observation() = default;
};

// One capture engine on the default audio input (bus 0). Nothing here waits for the sound
// server: what needs its answer is answered later, on the main thread, so a server that is slow
// or hangs never holds up the main loop.
class AudioEngine {
 public:
  virtual ~AudioEngine() = default;
  // Reads the format the default input produces and calls `answer` with it once, on the main
  // thread and never from inside this call: 0 Hz and 0 channels when there is no usable input
  // or no answer in time. Not called once the engine is gone.
  virtual void readInputFormat(std::function<void(AudioFormat)> answer) = 0;
  // `tap` is called on the audio thread with every captured buffer.
  virtual void installTap(size_t bufferFrames, const AudioFormat& format,
                          std::function<void(const AudioBuffer&)> tap) = 0;
  virtual void removeTap() = 0;
  virtual void prepare() = 0;
  // Starts capturing and calls `started` once, on the main thread and never from inside this
  // call: true when capture runs, false when it could not be started in time. Not called once
  // the engine is stopped or gone.
  virtual void start(std::function<void(bool started)> started) = 0;
  // Stops capturing at once.
  virtual void stop() = 0;
  // `changed` runs on the main thread when the engine's input configuration changes
  // (default input switched, device removed, sound server gone). Destroying the returned
  // registration ends the observation.
  virtual std::unique_ptr<Observation> observeConfigurationChanges(
      std::function<void()> changed) = 0;
};

class AudioEngineFactory {
 public:
  virtual ~AudioEngineFactory() = default;
  virtual std::unique_ptr<AudioEngine> makeEngine() = 0;
};

// Everything the controller is given at construction.
struct SpeechPlatform {
  Permissions* permissions = nullptr;
  SpeechRecognizerFactory* recognizers = nullptr;
  AudioEngineFactory* audioEngines = nullptr;
  MainLoop* mainLoop = nullptr;
};

}  // namespace orvelle::dictation
