#include "dictation/SpeechInput.h"

#include <utility>

#include "text/Uuid.h"

namespace orvelle::dictation {
namespace {

constexpr size_t kInputBufferFrames = 1024;
constexpr double kListeningLimitSeconds = 60;
constexpr double kGracePeriodSeconds = 3;

const char* const kMicrophoneBlocked =
    "Allow orvelle to use the microphone in System Settings to dictate.";
const char* const kSpeechBlocked =
    "Allow orvelle to use Speech Recognition in System Settings to dictate.";
const char* const kLanguageUnsupported =
    "On-device dictation is unavailable for the current speech language.";
const char* const kRecognitionBusy =
    "Speech Recognition is currently unavailable. Try again or type your question.";
const char* const kSpeechPermissionUnavailable = "Speech Recognition permission is unavailable.";
const char* const kSpeechPermissionRefused = "Speech Recognition permission was not granted.";
const char* const kMicrophonePermissionUnavailable = "Microphone permission is unavailable.";
const char* const kMicrophonePermissionRefused = "Microphone permission was not granted.";
const char* const kRecognitionUnavailable = "On-device dictation is currently unavailable.";
const char* const kNoInput = "No usable microphone input was found.";
const char* const kEngineFailed =
    "The microphone could not be started. Check the selected audio input.";
const char* const kRecognitionEnded =
    "Dictation ended unexpectedly. You can edit or finish your question by typing.";
const char* const kInputChanged =
    "The audio input changed. Start dictation again or continue typing.";

}  // namespace

SpeechInput::SpeechInput(SpeechPlatform platform, Publish publish)
    : platform(platform), publish(std::move(publish)) {}

// Without a permissions object there is nobody to ask: nothing is refused, as on a desktop
// that has no access control for either.
SpeechAuthorization SpeechInput::speechStatus() const {
  return platform.permissions != nullptr ? platform.permissions->speechAuthorizationStatus()
                                         : SpeechAuthorization::authorized;
}

MicrophoneAuthorization SpeechInput::microphoneStatus() const {
  return platform.permissions != nullptr ? platform.permissions->microphoneAuthorizationStatus()
                                         : MicrophoneAuthorization::authorized;
}

void SpeechInput::handle(const std::string& command) {
  if (command == "ready") {
    if (state != State::idle) return;
    if (std::optional<std::string> reason = unavailableReason()) {
      send("unavailable", std::move(reason));
    } else {
      send("ready");
    }
  } else if (command == "start") {
    start();
  } else if (command == "stop") {
    stop();
  }
}

void SpeechInput::cancel() {
  session.reset();
  state = State::idle;
  if (timer) {
    timer->invalidate();
    timer.reset();
  }
  stopAudio();
  if (task) {
    task->cancel();
    task.reset();
  }
  request.reset();
  transcript.clear();
}

void SpeechInput::send(const std::string& stateWord, std::optional<std::string> message,
                       std::optional<std::string> transcriptText, bool final) {
  DictationEvent event;
  event.state = stateWord;
  event.message = std::move(message);
  event.transcript = std::move(transcriptText);
  event.final = final;
  publish(event);
}

std::optional<std::string> SpeechInput::unavailableReason() {
  const MicrophoneAuthorization microphone = microphoneStatus();
  const SpeechAuthorization speech = speechStatus();
  if (microphone == MicrophoneAuthorization::denied ||
      microphone == MicrophoneAuthorization::restricted) {
    return kMicrophoneBlocked;
  }
  if (speech == SpeechAuthorization::denied || speech == SpeechAuthorization::restricted) {
    return kSpeechBlocked;
  }
  if (!recognizer && platform.recognizers != nullptr) {
    recognizer = platform.recognizers->makeRecognizer();
  }
  if (!recognizer) return kLanguageUnsupported;
  // Until the user has allowed recognition the recognizer is not asked anything more; the
  // check of the microphone step does that once the answer is in.
  if (speech != SpeechAuthorization::authorized) return std::nullopt;
  if (!recognizer->supportsOnDeviceRecognition()) return kLanguageUnsupported;
  if (!recognizer->isAvailable()) return kRecognitionBusy;
  return std::nullopt;
}

void SpeechInput::start() {
  if (state != State::idle) return;
  if (std::optional<std::string> reason = unavailableReason()) {
    send("unavailable", std::move(reason));
    return;
  }
  const Session id = randomUpperCaseUuid();
  session = id;
  state = State::requesting;
  transcript.clear();
  send("requesting");

  switch (speechStatus()) {
    case SpeechAuthorization::authorized:
      requestMicrophone(id);
      break;
    case SpeechAuthorization::notDetermined: {
      // The answer may come on any thread: it only carries the status to the main loop.
      MainLoop* mainLoop = platform.mainLoop;
      std::weak_ptr<SpeechInput> weakSelf = weak_from_this();
      platform.permissions->requestSpeechAuthorization(
          [mainLoop, weakSelf, id](SpeechAuthorization status) {
            mainLoop->post([weakSelf, id, status] {
              std::shared_ptr<SpeechInput> self = weakSelf.lock();
              if (!self || !self->isCurrent(id)) return;
              self->speechAnswered(id, status);
            });
          });
      break;
    }
    default:
      cancel();
      send("unavailable", kSpeechPermissionUnavailable);
      break;
  }
}

void SpeechInput::speechAnswered(const Session& id, SpeechAuthorization status) {
  if (status == SpeechAuthorization::authorized) {
    requestMicrophone(id);
  } else {
    cancel();
    send("unavailable", kSpeechPermissionRefused);
  }
}

void SpeechInput::requestMicrophone(const Session& id) {
  if (std::optional<std::string> reason = unavailableReason()) {
    cancel();
    send("unavailable", std::move(reason));
    return;
  }
  switch (microphoneStatus()) {
    case MicrophoneAuthorization::notDetermined: {
      MainLoop* mainLoop = platform.mainLoop;
      std::weak_ptr<SpeechInput> weakSelf = weak_from_this();
      platform.permissions->requestMicrophoneAccess([mainLoop, weakSelf, id](bool granted) {
        mainLoop->post([weakSelf, id, granted] {
          std::shared_ptr<SpeechInput> self = weakSelf.lock();
          if (!self || !self->isCurrent(id)) return;
          self->microphoneAnswered(id, granted);
        });
      });
      break;
    }
    case MicrophoneAuthorization::authorized:
      beginRecording(id);
      break;
    default:
      cancel();
      send("unavailable", kMicrophonePermissionUnavailable);
      break;
  }
}

void SpeechInput::microphoneAnswered(const Session& id, bool granted) {
  if (granted) {
    beginRecording(id);
  } else {
    cancel();
    send("unavailable", kMicrophonePermissionRefused);
  }
}

void SpeechInput::beginRecording(const Session& id) {
  if (!isCurrent(id)) return;
  if (!recognizer || !recognizer->isAvailable() || !recognizer->supportsOnDeviceRecognition()) {
    cancel();
    send("unavailable", kRecognitionUnavailable);
    return;
  }

  std::unique_ptr<AudioEngine> engine =
      platform.audioEngines != nullptr ? platform.audioEngines->makeEngine() : nullptr;
  if (!engine) {
    cancel();
    send("error", kNoInput);
    return;
  }
  // The engine asks the sound server, which may be slow or hang: the format comes later, on the
  // main loop. Until then the session stays `requesting`, with the engine held in `audio`, so
  // that "stop" or `cancel()` meanwhile discards it with the session.
  audio = std::move(engine);
  std::weak_ptr<SpeechInput> weakSelf = weak_from_this();
  audio->readInputFormat([weakSelf, id](AudioFormat format) {
    std::shared_ptr<SpeechInput> self = weakSelf.lock();
    if (!self || !self->isCurrent(id)) return;
    self->inputFormatRead(id, format);
  });
}

void SpeechInput::inputFormatRead(const Session& id, const AudioFormat& format) {
  if (state != State::requesting || !audio) return;
  // Written so that a rate that is not a number also counts as no input.
  if (!(format.sampleRate > 0) || format.channelCount == 0) {
    cancel();
    send("error", kNoInput);
    return;
  }

  std::shared_ptr<RecognitionRequest> newRequest = recognizer->makeRequest();
  newRequest->setRequiresOnDeviceRecognition(true);
  newRequest->setShouldReportPartialResults(true);
  request = newRequest;

  // Results come on the recognizer's thread as plain values; they are handled on the main loop.
  MainLoop* mainLoop = platform.mainLoop;
  std::weak_ptr<SpeechInput> weakSelf = weak_from_this();
  task =
      recognizer->recognitionTask(newRequest, [mainLoop, weakSelf, id](RecognitionResult result) {
        mainLoop->post([weakSelf, id, result = std::move(result)] {
          std::shared_ptr<SpeechInput> self = weakSelf.lock();
          if (!self || !self->isCurrent(id)) return;
          self->recognized(result);
        });
      });

  // The tap runs on the audio thread: it holds the request, never the controller.
  audio->installTap(kInputBufferFrames, format,
                    [newRequest](const AudioBuffer& buffer) { newRequest->append(buffer); });
  audio->prepare();
  audio->start([weakSelf, id](bool started) {
    std::shared_ptr<SpeechInput> self = weakSelf.lock();
    if (!self || !self->isCurrent(id)) return;
    self->engineStarted(id, started);
  });
}

void SpeechInput::engineStarted(const Session& id, bool started) {
  if (state != State::requesting || !audio) return;
  if (!started) {
    cancel();
    send("error", kEngineFailed);
    return;
  }

  MainLoop* mainLoop = platform.mainLoop;
  std::weak_ptr<SpeechInput> weakSelf = weak_from_this();
  configurationObserver = audio->observeConfigurationChanges([mainLoop, weakSelf, id] {
    // Handled as a step of its own, so the observation is never torn down from inside its
    // own delivery.
    mainLoop->post([weakSelf, id] {
      std::shared_ptr<SpeechInput> self = weakSelf.lock();
      if (!self || !self->isCurrent(id)) return;
      self->configurationChanged();
    });
  });
  state = State::listening;
  send("listening");
  schedule(kListeningLimitSeconds, id, [weakSelf] {
    if (std::shared_ptr<SpeechInput> self = weakSelf.lock()) self->stop();
  });
}

void SpeechInput::recognized(const RecognitionResult& result) {
  if (state != State::listening && state != State::stopping) return;
  if (result.transcript) transcript = *result.transcript;
  if (result.isFinal) {
    endNormally();
  } else if (result.failed) {
    if (state == State::stopping) {
      endNormally();
    } else {
      std::string text = transcript;
      cancel();
      send("error", kRecognitionEnded, std::move(text), true);
    }
  } else if (result.transcript) {
    send(state == State::stopping ? "stopping" : "listening", std::nullopt, *result.transcript);
  }
}

void SpeechInput::configurationChanged() {
  if (state != State::listening) return;
  std::string text = transcript;
  cancel();
  send("error", kInputChanged, std::move(text), true);
}

void SpeechInput::endNormally() {
  std::string text = transcript;
  cancel();
  send("idle", std::nullopt, std::move(text), true);
}

void SpeechInput::stop() {
  switch (state) {
    case State::listening: {
      if (!session) return;
      state = State::stopping;
      send("stopping");
      stopAudio();
      std::weak_ptr<SpeechInput> weakSelf = weak_from_this();
      schedule(kGracePeriodSeconds, *session, [weakSelf] {
        if (std::shared_ptr<SpeechInput> self = weakSelf.lock()) self->endNormally();
      });
      break;
    }
    case State::requesting:
      cancel();
      send("idle");
      break;
    case State::idle:
    case State::stopping:
      break;
  }
}

void SpeechInput::schedule(double interval, const Session& id, std::function<void()> action) {
  if (timer) timer->invalidate();
  std::weak_ptr<SpeechInput> weakSelf = weak_from_this();
  timer = platform.mainLoop->scheduleTimer(interval, [weakSelf, id, action = std::move(action)] {
    std::shared_ptr<SpeechInput> self = weakSelf.lock();
    const std::optional<Session> current = self ? self->session : std::nullopt;
    if (current == id) action();
  });
}

void SpeechInput::stopAudio() {
  configurationObserver.reset();
  if (audio) {
    audio->stop();
    audio->removeTap();
    audio.reset();
    if (request) request->endAudio();
  }
}

}  // namespace orvelle::dictation
