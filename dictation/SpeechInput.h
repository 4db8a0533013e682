// The dictation controller. The workbench page drives it with the commands "ready", "start" and
// "stop"; it checks permissions, records from the default input into an on-device recognizer
// and reports states and transcripts as dictation events through `publish`.
//
// Everything here runs on the main thread. Platform answers that come from other threads
// (permission answers, recognition results) are posted to the main loop as plain values; the
// audio engine answers its format and its start later, on the main loop, so that no step waits
// for the sound server. Every asynchronous continuation holds the controller weakly together with
// the session it belongs to: it does nothing unless that session is still the current one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/SpeechPlatform.h"
#include "dictation/DictationEvent.h"

namespace orvelle::dictation {

class SpeechInput : public std::enable_shared_from_this<SpeechInput> {
 public:
  using Publish = std::function<void(const DictationEvent&)>;

  // `platform.mainLoop` is required. Without a permissions object nothing is refused; without
  // a recognizer factory no recognizer exists; without an engine factory no input exists.
  // Nothing is published and no platform object is created here.
  SpeechInput(SpeechPlatform platform, Publish publish);
  SpeechInput(const SpeechInput&) = delete;
  SpeechInput& operator=(const SpeechInput&) = delete;

  // "ready", "start" or "stop", compared exactly; any other text is ignored.
  void handle(const std::string& command);
  // Ends whatever is in progress, silently.
  void cancel();

 private:
  using Session = std::string;
  enum class State { idle, requesting, listening, stopping };

  void send(const std::string& stateWord, std::optional<std::string> message = std::nullopt,
            std::optional<std::string> transcriptText = std::nullopt, bool final = false);
  void start();
  std::optional<std::string> unavailableReason();
  void requestMicrophone(const Session& id);
  void beginRecording(const Session& id);
  void inputFormatRead(const Session& id, const AudioFormat& format);
  void engineStarted(const Session& id, bool started);
  void stop();
  void schedule(double interval, std::function<void()> action);

  // A continuation of session `id`: `step(*this, values...)` runs only while the controller
  // exists and that session is still the current one.
  template <typename Step>
  auto whileCurrent(const Session& id, Step step);
  // The same for answers that may come on any thread: they only post their values to the main
  // loop, where the continuation runs.
  template <typename Step>
  auto onMainLoop(const Session& id, Step step);
  void stopAudio();

  // Continuations, run on the main thread after their session check passed.
  void speechAnswered(const Session& id, SpeechAuthorization status);
  void microphoneAnswered(const Session& id, bool granted);
  void recognized(const RecognitionResult& result);
  void configurationChanged();
  void endNormally();

  bool isCurrent(const Session& id) const { return session == id; }
  SpeechAuthorization speechStatus() const;
  MicrophoneAuthorization microphoneStatus() const;

  SpeechPlatform platform;

  Publish publish;
  std::shared_ptr<SpeechRecognizer> recognizer;
  std::optional<Session> session;
  State state = State::idle;
  std::unique_ptr<AudioEngine> audio;
  std::shared_ptr<RecognitionRequest> request;
  std::unique_ptr<RecognitionTask> task;
  std::unique_ptr<Timer> timer;
  std::unique_ptr<Observation> configurationObserver;
  std::string transcript;
};

}  // namespace orvelle::dictation
