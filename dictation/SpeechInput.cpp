/*
 * Carries a dictation session through a chain of asynchronous steps: speech permission, microphone
 * permission, input format, engine start, then results until the end. Each step starts the next
 * only under the session id that start() drew, so answers belonging to an ended session fall away.
 * `state` decides which commands and results count at a given moment. cancel() is the one full
 * teardown, and a session that ends with an event runs it before sending that event, so the
 * controller is idle again when the page hears of it.
 */
#include "dictation/SpeechInput.h"

#include <tuple>
#include <utility>

#include "dictation/DictationTexts.h"
#include "text/Uuid.h"

namespace orvelle::dictation {
namespace {

using namespace texts;

constexpr size_t kInputBufferFrames = 1024;
// Counted from the "listening" event, so time spent on permission prompts does not use it up. With
// the grace period, a session ends at most about 60 + 3 = 63 seconds after that event.
constexpr double kListeningLimitSeconds = 60;
constexpr double kGracePeriodSeconds = 3;

}  // namespace

SpeechInput::SpeechInput(SpeechPlatform platform, Publish publish)
    : platform(platform), publish(std::move(publish)) {}

template <typename Step>
auto SpeechInput::whileCurrent(const Session& id, Step step) {
  // The id is copied, because cancel() clears `session`. Locking the weak pointer keeps the
  // controller alive until the step returns, even if the step makes its last owner let go. The
  // controller must be owned by a shared_ptr, otherwise the weak pointer is empty and no step
  // runs.
  return [weakSelf = weak_from_this(), id, step = std::move(step)](const auto&... values) {
    std::shared_ptr<SpeechInput> self = weakSelf.lock();
    if (self && self->isCurrent(id)) step(*self, values...);
  };
}

template <typename Step>
auto SpeechInput::onMainLoop(const Session& id, Step step) {
  // Captures the loop rather than the controller, since this part may run on another thread. The
  // weak pointer is locked only in the posted step, on the main loop. Values are taken by copy
  // because the caller's may be gone by then.
  return [mainLoop = platform.mainLoop,
          continuation = whileCurrent(id, std::move(step))](auto... values) {
    mainLoop->post([continuation, values = std::make_tuple(std::move(values)...)] {
      std::apply(continuation, values);
    });
  };
}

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
  // The session goes first, so continuations already queued on the main loop find no current
  // session and do nothing.
  session.reset();
  state = State::idle;
  if (timer) {
    timer->invalidate();
    timer.reset();
  }
  // Must come before `request` is reset, because stopAudio() still has to end that request's
  // audio.
  stopAudio();
  if (task) {
    task->cancel();
    task.reset();
  }
  request.reset();
  // Callers that report the text copy it before calling cancel(). The recognizer is kept for the
  // next session.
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

// The order decides which message the user sees: with both permissions denied, the microphone's is
// returned. A permission not yet asked for is no reason.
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
    // Made at first need and then kept. If none could be made, the next call tries again.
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
    // Arises only with a permissions object, since speechStatus() reports authorized without one.
    case SpeechAuthorization::notDetermined:
      // The answer may come on any thread: it only carries the status to the main loop.
      platform.permissions->requestSpeechAuthorization(
          onMainLoop(id, [id](SpeechInput& self, SpeechAuthorization status) {
            self.speechAnswered(id, status);
          }));
      break;
    // unavailableReason() has already turned refusals away, so this is reached only if the status
    // changed since.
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
  // If speech permission was still open at start(), this is the first time the recognizer's
  // support and availability are checked.
  if (std::optional<std::string> reason = unavailableReason()) {
    cancel();
    send("unavailable", std::move(reason));
    return;
  }
  switch (microphoneStatus()) {
    case MicrophoneAuthorization::notDetermined:
      platform.permissions->requestMicrophoneAccess(onMainLoop(
          id, [id](SpeechInput& self, bool granted) { self.microphoneAnswered(id, granted); }));
      break;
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
  // Coming straight from start(), no continuation has checked the id, and `publish` has run since
  // it was set.
  if (!isCurrent(id)) return;
  // Asked again because availability may have changed while the microphone prompt was open.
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
  audio->readInputFormat(whileCurrent(id, [id](SpeechInput& self, const AudioFormat& format) {
    self.inputFormatRead(id, format);
  }));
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
  task = recognizer->recognitionTask(
      newRequest, onMainLoop(id, [](SpeechInput& self, const RecognitionResult& result) {
        self.recognized(result);
      }));

  // The tap runs on the audio thread: it holds the request, never the controller.
  audio->installTap(kInputBufferFrames, format,
                    [newRequest](const AudioBuffer& buffer) { newRequest->append(buffer); });
  audio->prepare();
  audio->start(
      whileCurrent(id, [id](SpeechInput& self, bool started) { self.engineStarted(id, started); }));
}

void SpeechInput::engineStarted(const Session& id, bool started) {
  // The same session may already have left `requesting`, which the id check alone would not show.
  if (state != State::requesting || !audio) return;
  if (!started) {
    // The recognition task was created before the engine started, so it has to be ended too.
    cancel();
    send("error", kEngineFailed);
    return;
  }

  // Handled as a step of its own, so the observation is never torn down from inside its own
  // delivery.
  configurationObserver = audio->observeConfigurationChanges(
      onMainLoop(id, [](SpeechInput& self) { self.configurationChanged(); }));
  // Until here recognized() drops results, as the state is still `requesting`.
  state = State::listening;
  send("listening");
  schedule(kListeningLimitSeconds, whileCurrent(id, [](SpeechInput& self) { self.stop(); }));
}

void SpeechInput::recognized(const RecognitionResult& result) {
  if (state != State::listening && state != State::stopping) return;
  // Each transcript replaces the previous one: "hello" followed by "hello world" leaves "hello
  // world". A final result without text therefore ends with the last text received.
  if (result.transcript) transcript = *result.transcript;
  if (result.isFinal) {
    endNormally();
  } else if (result.failed) {
    if (state == State::stopping) {
      // The user has already asked to stop, so a failure now ends as "idle" with the text so far,
      // not as an error.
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
  // stopAudio() drops the observer, but a change posted before that may still arrive while
  // stopping.
  if (state != State::listening) return;
  std::string text = transcript;
  cancel();
  send("error", kInputChanged, std::move(text), true);
}

// Reached by a final result, a failure while stopping, or the end of the grace period. Whichever
// comes first wins, since cancel() clears the session and timer. With nothing recognized the
// transcript is sent as an empty string, not left out.
void SpeechInput::endNormally() {
  std::string text = transcript;
  cancel();
  send("idle", std::nullopt, std::move(text), true);
}

void SpeechInput::stop() {
  switch (state) {
    case State::listening: {
      if (!session) return;
      // The session stays set, so results that arrive during the grace period are still accepted.
      state = State::stopping;
      send("stopping");
      stopAudio();
      schedule(kGracePeriodSeconds,
               whileCurrent(*session, [](SpeechInput& self) { self.endNormally(); }));
      break;
    }
    case State::requesting:
      // Nothing has been recognized yet, so "idle" goes out without a transcript or "final".
      cancel();
      send("idle");
      break;
    case State::idle:
    // A repeated "stop" does not restart the grace period.
    case State::stopping:
      break;
  }
}

void SpeechInput::schedule(double interval, std::function<void()> action) {
  // One timer serves both periods, so the grace period replaces the listening limit. This may run
  // inside the old timer's own callback, when the limit calls stop().
  if (timer) timer->invalidate();
  timer = platform.mainLoop->scheduleTimer(interval, std::move(action));
}

void SpeechInput::stopAudio() {
  // Dropped first, so that stopping the engine is not observed as a configuration change.
  configurationObserver.reset();
  if (audio) {
    audio->stop();
    audio->removeTap();
    audio.reset();
    // Comes after the tap is removed, so no buffer follows the end of the audio. As `audio` is now
    // empty, the later call from cancel() does not end the request twice.
    if (request) request->endAudio();
  }
}

}  // namespace orvelle::dictation
