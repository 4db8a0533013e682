/*
 * Drives SpeechInput through complete dictation sessions on fake platform parts and compares the
 * exact events it publishes. A test sends a command, answers a prompt or delivers a result, and
 * then drains the fake main loop, because work from callbacks takes effect there and not inside
 * the callback. The Harness records the events, derives the announced state from them and compares
 * it with what the controller still holds of the platform. Tables of cases cover availability,
 * permissions and the running session. Later tests replay callbacks of ended sessions against a
 * new one, or after the controller is gone, and check the JSON form.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "EventForms.h"
#include "SpeechFakes.h"
#include "dictation/DictationTexts.h"
#include "dictation/SpeechInput.h"

namespace orvelle::dictation {
namespace {

using fakes::FakeMainLoop;
using fakes::FakeSpeechWorld;
using State = forms::Announced;
using Events = std::vector<DictationEvent>;

using texts::kEngineFailed;
using texts::kInputChanged;
using texts::kMicrophoneBlocked;
using texts::kNoInput;
using texts::kRecognitionUnavailable;
using texts::kSpeechBlocked;
constexpr const char* kLanguage = texts::kLanguageUnsupported;
constexpr const char* kBusy = texts::kRecognitionBusy;
constexpr const char* kSpeechUnavailable = texts::kSpeechPermissionUnavailable;
constexpr const char* kSpeechRefused = texts::kSpeechPermissionRefused;
constexpr const char* kMicrophoneUnavailable = texts::kMicrophonePermissionUnavailable;
constexpr const char* kMicrophoneRefused = texts::kMicrophonePermissionRefused;
constexpr const char* kEnded = texts::kRecognitionEnded;

// The four fields are state, message, transcript and the final flag. An empty pair of braces
// leaves the message or transcript absent, which is not the same as an empty string: an absent one
// has no key in the JSON.
DictationEvent plain(const std::string& state) { return DictationEvent{state, {}, {}, false}; }
DictationEvent unavailable(const std::string& message) {
  return DictationEvent{"unavailable", message, {}, false};
}
// An error before listening began: it has neither transcript nor final flag, unlike brokenOff,
// which ends a session that was already listening.
DictationEvent startError(const std::string& message) {
  return DictationEvent{"error", message, {}, false};
}
// Takes the state as an argument because transcripts go on arriving after "stop", then under
// "stopping" instead of "listening".
DictationEvent partial(const std::string& state, const std::string& text) {
  return DictationEvent{state, {}, text, false};
}
// The transcript is set even when the text is empty, so ended("") differs from plain("idle"), the
// answer to a stop that comes before listening.
DictationEvent ended(const std::string& text) { return DictationEvent{"idle", {}, text, true}; }
DictationEvent brokenOff(const std::string& message, const std::string& text) {
  return DictationEvent{"error", message, text, true};
}

// A controller on fakes. Every published event is checked for its form, and every event that
// ends a session is checked to go out after the controller has been reset: it holds nothing of
// the platform any more.
struct Harness {
  // Declared before input, so it is destroyed after it: the controller can still reach the fakes
  // while it releases what it holds.
  FakeSpeechWorld world;
  Events events;
  State state = State::idle;  // as the events announced it
  // Runs inside the publish call, after the event was checked and stored, so a test can look at
  // the platform at the very moment an event goes out.
  std::function<void(const DictationEvent&)> onPublish;
  std::shared_ptr<SpeechInput> input;

  Harness() {
    input = std::make_shared<SpeechInput>(world.platform(), [this](const DictationEvent& event) {
      EXPECT_TRUE(forms::hasEventForm(event));
      state = forms::announcedBy(event);
      // Events such as "unavailable" and "error" count as idle here too, since they end a session.
      // The test for input covers a publish during construction, when the member is not assigned
      // yet.
      if (state == State::idle && input) {
        EXPECT_EQ(world.held(), fakes::Held{}) << event.toJson();
        EXPECT_EQ(world.mainLoop.pendingTimers(), 0) << event.toJson();
      }
      events.push_back(event);
      if (onPublish) onPublish(event);
    });
  }

  // Handles the text and then runs what it queued on the main loop. Tests that need to see the
  // synchronous part alone call input->handle directly.
  void command(const std::string& text) {
    input->handle(text);
    world.mainLoop.drain();
  }
  // Cancelling from outside publishes no event, so the announced state would stay at its old
  // value, for instance listening. It is set by hand here so that expectReset and expectState
  // compare against the right one.
  void cancel() {
    input->cancel();
    state = State::idle;
  }
  // The state the events announced, and what the controller holds of the platform in it:
  // while requesting at most the engine waiting for the sound server, and with it the request
  // and task waiting for its start; while listening the engine, its observation, the request,
  // the task and the listening limit; while stopping the request, the task and the grace
  // period.
  void expectState(State expected) const {
    EXPECT_EQ(state, expected);
    const fakes::Held held = world.held();
    switch (expected) {
      case State::idle:
        expectReset();
        break;
      case State::requesting:
        EXPECT_FALSE(held.observer);
        EXPECT_FALSE(held.timer);
        // A task exists exactly when both engine and request are held. Holding nothing passes, as
        // while a prompt is open; an engine and a request without a task fail.
        EXPECT_EQ(held.task, held.audio && held.request);
        break;
      case State::listening:
        EXPECT_EQ(held, (fakes::Held{true, true, true, true, true}));
        EXPECT_EQ(world.mainLoop.pendingTimers(), 1);
        break;
      case State::stopping:
        // The two flags that are false are the engine and its observation. The pending timer is
        // now the grace period, no longer the listening limit.
        EXPECT_EQ(held, (fakes::Held{false, true, true, true, false}));
        EXPECT_EQ(world.mainLoop.pendingTimers(), 1);
        break;
    }
  }
  // Hands over the events so far and leaves the list empty, so the next comparison covers only
  // what came afterwards.
  Events take() { return std::exchange(events, {}); }
  // Needs fakes that let "start" run through without a prompt. The two opening events are taken
  // out, so later expectations begin after "listening". A failed ASSERT leaves this function but
  // not the test that called it.
  void startListening() {
    command("start");
    ASSERT_EQ(take(), (Events{plain("requesting"), plain("listening")}));
  }
  // Everything of the session is released and nothing is left running.
  void expectReset() const {
    EXPECT_EQ(state, State::idle);
    EXPECT_EQ(world.held(), fakes::Held{});
    EXPECT_EQ(world.mainLoop.pendingTimers(), 0);
    // The fakes keep the records of earlier sessions, so engines and tasks of all sessions played
    // on this harness are checked, not just the latest. A task must be cancelled even when its
    // session ended normally with a final result.
    for (const auto& engine : world.audioEngines.engines) EXPECT_TRUE(engine->destroyed);
    for (const auto& task : world.recognizer->tasks) {
      EXPECT_TRUE(task->cancelled);
      EXPECT_TRUE(task->destroyed);
    }
  }
};

// --- availability: "ready" and the first answer to "start" ---

struct AvailabilityCase {
  // The defaults describe a machine where dictation is possible, so a row names just what differs
  // from that. A row without a reason expects "ready".
  const char* name = "";
  MicrophoneAuthorization microphone = MicrophoneAuthorization::authorized;
  SpeechAuthorization speech = SpeechAuthorization::authorized;
  bool languageSupported = true;
  bool onDevice = true;
  bool available = true;
  std::optional<std::string> reason = std::nullopt;
};

TEST(SpeechInputAvailability, ReadyAndStartFollowTheAvailabilityCheck) {
  using M = MicrophoneAuthorization;
  using S = SpeechAuthorization;
  // Makes a status that has no enumerator, as a platform could report one the code does not know.
  const auto outside = [](int value) { return static_cast<S>(value); };
  // The rows pin the order of the checks: a blocked microphone comes before blocked speech, and a
  // missing recognizer before on-device support, which comes before being busy. The last two are
  // asked only once speech is authorized. So speech not determined with onDevice and available
  // both false still gives "ready", while authorized speech with the same two values gives the
  // language message. The numbers differ between the enumerations: 1 is restricted for the
  // microphone but denied for speech.
  const std::vector<AvailabilityCase> cases = {
      {.name = "everything in place"},
      {.name = "microphone denied wins over speech denied",
       .microphone = M::denied,
       .speech = S::denied,
       .reason = kMicrophoneBlocked},
      {.name = "microphone restricted (1)", .microphone = M{1}, .reason = kMicrophoneBlocked},
      {.name = "microphone denied (2)", .microphone = M{2}, .reason = kMicrophoneBlocked},
      {.name = "speech denied (1)", .speech = S{1}, .reason = kSpeechBlocked},
      {.name = "speech restricted (2)", .speech = S{2}, .reason = kSpeechBlocked},
      {.name = "no recognizer, speech not determined",
       .speech = S::notDetermined,
       .languageSupported = false,
       .reason = kLanguage},
      {.name = "no recognizer, speech authorized", .languageSupported = false, .reason = kLanguage},
      {.name = "no recognizer beats an unknown speech status",
       .speech = outside(7),
       .languageSupported = false,
       .reason = kLanguage},
      {.name = "speech not determined: on-device support not asked yet",
       .speech = S::notDetermined,
       .onDevice = false,
       .available = false},
      {.name = "unknown speech status: on-device support not asked yet",
       .speech = outside(7),
       .onDevice = false},
      {.name = "no on-device support", .onDevice = false, .reason = kLanguage},
      {.name = "no on-device support wins over not available",
       .onDevice = false,
       .available = false,
       .reason = kLanguage},
      {.name = "not available now", .available = false, .reason = kBusy},
      {.name = "microphone not determined", .microphone = M::notDetermined},
      {.name = "unknown microphone status", .microphone = M{9}},
  };
  for (const AvailabilityCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.world.permissions.microphoneStatus = c.microphone;
    h.world.permissions.speechStatus = c.speech;
    h.world.recognizers.supported = c.languageSupported;
    h.world.recognizer->onDevice = c.onDevice;
    h.world.recognizer->available = c.available;

    h.command("ready");
    // The reason, if there is one, becomes the message of a single "unavailable" event. Asking for
    // "ready" must leave nothing held, whatever the answer.
    EXPECT_EQ(h.take(), Events{c.reason ? unavailable(*c.reason) : plain("ready")});
    h.expectReset();

    h.input->handle("start");  // the first event only; the steps after are tested below
    // Nothing was drained since "start", so the first answer has to be published synchronously,
    // inside handle.
    ASSERT_FALSE(h.events.empty());
    EXPECT_EQ(h.events.front(), c.reason ? unavailable(*c.reason) : plain("requesting"));
    // A start refused by the availability check ends with that one event: the user must not be
    // prompted and no engine may be created for a session that cannot run.
    if (c.reason) {
      EXPECT_EQ(h.events.size(), 1u);
      h.expectReset();
      EXPECT_TRUE(h.world.permissions.speechPrompts.empty());
      EXPECT_TRUE(h.world.audioEngines.engines.empty());
    }
  }
}

TEST(SpeechInputAvailability, RecognizerIsMadeOnceAndRetriedOnlyWhileMissing) {
  Harness h;
  h.world.recognizers.supported = false;
  h.command("ready");
  h.command("ready");
  // The count includes attempts that gave no recognizer: two failed tries make 2. The first
  // "ready" after support appears makes it 3, and from then on the recognizer is kept, so the
  // count is still 3 after another "ready" and a whole start.
  EXPECT_EQ(h.world.recognizers.made, 2);
  h.world.recognizers.supported = true;
  h.command("ready");
  h.command("ready");
  EXPECT_EQ(h.take(), (Events{unavailable(kLanguage), unavailable(kLanguage), plain("ready"),
                              plain("ready")}));
  h.startListening();
  EXPECT_EQ(h.world.recognizers.made, 3);
}

TEST(SpeechInputAvailability, MissingPlatformPartsGiveTheHonestAnswers) {
  FakeSpeechWorld world;
  Events events;
  // Collects the events without the Harness, because these controllers get a platform with null
  // entries instead of the complete fake one.
  auto publish = [&](const DictationEvent& event) { events.push_back(event); };

  // Only a main loop: there is no recognizer for any language.
  auto bare = std::make_shared<SpeechInput>(
      SpeechPlatform{nullptr, nullptr, nullptr, &world.mainLoop}, publish);
  bare->handle("ready");
  bare->handle("start");
  EXPECT_EQ(events, (Events{unavailable(kLanguage), unavailable(kLanguage)}));
  // No session was begun: a second "start" is answered the same way, not ignored.
  bare->handle("start");
  EXPECT_EQ(events.size(), 3u);

  // A recognizer but no audio input.
  events.clear();
  auto deaf = std::make_shared<SpeechInput>(
      SpeechPlatform{nullptr, &world.recognizers, nullptr, &world.mainLoop}, publish);
  deaf->handle("start");
  // The whole path from "requesting" to the error runs inside handle, since nothing is drained
  // here. The null entries do not keep the session from reaching the audio step, and it is there
  // that it fails.
  EXPECT_EQ(events, (Events{plain("requesting"), startError(kNoInput)}));
  // The absent input is noticed before any recognition task is begun, so there is none to cancel.
  EXPECT_TRUE(world.recognizer->tasks.empty());
  // The session ended with the error: a new "start" begins another.
  deaf->handle("start");
  EXPECT_EQ(events, (Events{plain("requesting"), startError(kNoInput), plain("requesting"),
                            startError(kNoInput)}));
}

// --- from "start" to listening or to the end of the session ---

struct StartCase {
  // A row gives the statuses before "start", the answers to the prompts and the complete list of
  // events. An answer left out also states that this prompt must not appear.
  const char* name = "";
  SpeechAuthorization speech = SpeechAuthorization::authorized;
  MicrophoneAuthorization microphone = MicrophoneAuthorization::authorized;
  std::optional<SpeechAuthorization> speechAnswer = std::nullopt;  // the user's answer, when asked
  // Left out, the status stays at its old value after the answer, so the controller meets a grant
  // that the platform's status does not show yet.
  std::optional<SpeechAuthorization> speechStatusAnswered =
      std::nullopt;  // the status once answered
  std::optional<bool> microphoneAnswer = std::nullopt;
  bool onDevice = true;
  bool available = true;
  AudioFormat format{16000, 1};
  bool engineStarts = true;
  Events expected = {};
};

TEST(SpeechInputStart, PermissionStepsAndRecordingStep) {
  using M = MicrophoneAuthorization;
  using S = SpeechAuthorization;
  // NaN compares false with every number, so a check such as rate <= 0 would let it through. The
  // row demands that it counts as no input, like 0 and -16000.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Events listening = {plain("requesting"), plain("listening")};
  // Whether the status has caught up decides the message after a grant. With onDevice false and
  // the status at authorized, the repeated availability check asks for on-device support and gives
  // the language message. With the status still not determined, that check skips the question, and
  // the recording step gives kRecognitionUnavailable instead. A busy recognizer splits the same
  // way. Without such an obstacle the lagging status does no harm: the answer itself counts and
  // listening begins. An answer of restricted or not determined is a refusal, just like denied.
  const std::vector<StartCase> cases = {
      {.name = "both authorized: straight to listening", .expected = listening},
      {.name = "speech asked and granted",
       .speech = S::notDetermined,
       .speechAnswer = S::authorized,
       .speechStatusAnswered = S::authorized,
       .expected = listening},
      {.name = "speech granted, status not updated yet",
       .speech = S::notDetermined,
       .speechAnswer = S::authorized,
       .expected = listening},
      {.name = "speech asked and denied",
       .speech = S::notDetermined,
       .speechAnswer = S::denied,
       .speechStatusAnswered = S::denied,
       .expected = {plain("requesting"), unavailable(kSpeechRefused)}},
      {.name = "speech asked and restricted",
       .speech = S::notDetermined,
       .speechAnswer = S::restricted,
       .expected = {plain("requesting"), unavailable(kSpeechRefused)}},
      {.name = "speech asked, answer still not determined",
       .speech = S::notDetermined,
       .speechAnswer = S::notDetermined,
       .expected = {plain("requesting"), unavailable(kSpeechRefused)}},
      {.name = "speech status outside the table",
       .speech = S{7},
       .expected = {plain("requesting"), unavailable(kSpeechUnavailable)}},
      {.name = "granted speech, then no on-device support",
       .speech = S::notDetermined,
       .speechAnswer = S::authorized,
       .speechStatusAnswered = S::authorized,
       .onDevice = false,
       .expected = {plain("requesting"), unavailable(kLanguage)}},
      {.name = "granted speech, then recognizer busy",
       .speech = S::notDetermined,
       .speechAnswer = S::authorized,
       .speechStatusAnswered = S::authorized,
       .available = false,
       .expected = {plain("requesting"), unavailable(kBusy)}},
      {.name = "granted speech, status lagging: recording step finds no on-device support",
       .speech = S::notDetermined,
       .speechAnswer = S::authorized,
       .onDevice = false,
       .expected = {plain("requesting"), unavailable(kRecognitionUnavailable)}},
      {.name = "granted speech, status lagging: recording step finds recognizer busy",
       .speech = S::notDetermined,
       .speechAnswer = S::authorized,
       .available = false,
       .expected = {plain("requesting"), unavailable(kRecognitionUnavailable)}},
      {.name = "microphone asked and granted",
       .microphone = M::notDetermined,
       .microphoneAnswer = true,
       .expected = listening},
      {.name = "microphone asked and refused",
       .microphone = M::notDetermined,
       .microphoneAnswer = false,
       .expected = {plain("requesting"), unavailable(kMicrophoneRefused)}},
      {.name = "microphone status outside the table",
       .microphone = M{9},
       .expected = {plain("requesting"), unavailable(kMicrophoneUnavailable)}},
      {.name = "both asked and granted",
       .speech = S::notDetermined,
       .microphone = M::notDetermined,
       .speechAnswer = S::authorized,
       .speechStatusAnswered = S::authorized,
       .microphoneAnswer = true,
       .expected = listening},
      {.name = "both asked, microphone refused",
       .speech = S::notDetermined,
       .microphone = M::notDetermined,
       .speechAnswer = S::authorized,
       .microphoneAnswer = false,
       .expected = {plain("requesting"), unavailable(kMicrophoneRefused)}},
      {.name = "input without sample rate",
       .format = {0, 1},
       .expected = {plain("requesting"), startError(kNoInput)}},
      {.name = "input with a sample rate that is not a number",
       .format = {nan, 1},
       .expected = {plain("requesting"), startError(kNoInput)}},
      {.name = "input with a negative sample rate",
       .format = {-16000, 1},
       .expected = {plain("requesting"), startError(kNoInput)}},
      {.name = "input without channels",
       .format = {48000, 0},
       .expected = {plain("requesting"), startError(kNoInput)}},
      {.name = "engine does not start",
       .engineStarts = false,
       .expected = {plain("requesting"), startError(kEngineFailed)}},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto& permissions = h.world.permissions;
    permissions.speechStatus = c.speech;
    permissions.microphoneStatus = c.microphone;
    h.world.recognizer->onDevice = c.onDevice;
    h.world.recognizer->available = c.available;
    h.world.audioEngines.format = c.format;
    h.world.audioEngines.startSucceeds = c.engineStarts;

    h.command("start");
    if (c.speechAnswer) {
      ASSERT_EQ(permissions.speechPrompts.size(), 1u);
      EXPECT_EQ(h.events, Events{plain("requesting")});  // waiting for the user
      h.expectState(State::requesting);
      // Set before the answer is given, so the continuation that runs in the drain already reads
      // the new status.
      if (c.speechStatusAnswered) permissions.speechStatus = *c.speechStatusAnswered;
      permissions.speechPrompts[0]->answer(*c.speechAnswer);
      EXPECT_EQ(h.events.size(), 1u) << "the answer must wait for the main queue";
      h.world.mainLoop.drain();
    }
    // Checked for rows without an answer too: a status that is already decided, or unknown, must
    // not lead to a prompt.
    EXPECT_EQ(permissions.speechPrompts.size(), c.speechAnswer ? 1u : 0u);
    // The microphone is asked about after speech has been settled, which is why this prompt is
    // looked for after the drain above.
    if (c.microphoneAnswer) {
      ASSERT_EQ(permissions.microphonePrompts.size(), 1u);
      h.expectState(State::requesting);
      permissions.microphonePrompts[0]->answer(*c.microphoneAnswer);
      h.world.mainLoop.drain();
    }
    EXPECT_EQ(permissions.microphonePrompts.size(), c.microphoneAnswer ? 1u : 0u);

    EXPECT_EQ(h.events, c.expected);
    // The last expected event tells how the session must stand: after "listening" everything is
    // held, after anything else nothing is. Each row has to fill expected, since back() needs at
    // least one element.
    if (c.expected.back() == plain("listening")) {
      h.expectState(State::listening);
    } else {
      h.expectReset();
    }
  }
}

TEST(SpeechInputStart, RecordingSetUpAndTheTapFeedsOnlyTheRequest) {
  Harness h;
  // Values other than the case table's default of 16000 and 1, so a tap set up with a fixed format
  // instead of the input's own would show.
  h.world.audioEngines.format = {44100, 2};
  h.startListening();

  ASSERT_EQ(h.world.recognizer->requests.size(), 1u);
  const auto request = h.world.recognizer->requests[0];
  EXPECT_TRUE(request->requiresOnDevice);
  EXPECT_TRUE(request->reportsPartial);
  ASSERT_EQ(h.world.recognizer->tasks.size(), 1u);
  EXPECT_EQ(h.world.recognizer->tasks[0]->requestRecord, request);

  const auto engine = h.world.audioEngines.last();
  EXPECT_TRUE(engine->tapInstalled);
  EXPECT_EQ(engine->tapFrames, 1024u);
  EXPECT_EQ(engine->tapFormat.sampleRate, 44100);
  EXPECT_EQ(engine->tapFormat.channelCount, 2u);
  EXPECT_TRUE(engine->preparedBeforeStart);
  ASSERT_EQ(engine->observations.size(), 1u);
  EXPECT_FALSE(engine->observations[0]->removed);
  ASSERT_EQ(h.world.mainLoop.pendingTimers(), 1);
  // The listening limit in seconds; when it fires it acts like a "stop".
  EXPECT_EQ(h.world.mainLoop.pendingTimer()->seconds, 60);

  // The tap holds the request, not the controller: it goes on feeding the request even once
  // the controller is gone, and publishes nothing.
  std::function<void(const AudioBuffer&)> tap = engine->tap;
  std::vector<int16_t> samples(1024);
  tap(AudioBuffer{samples.data(), samples.size()});
  EXPECT_EQ(request->appendedFrames, 1024u);
  h.input.reset();
  tap(AudioBuffer{samples.data(), samples.size()});
  // Two buffers of 1024 frames each: the second one reached the request although the controller
  // had been destroyed in between.
  EXPECT_EQ(request->appendedFrames, 2048u);
  EXPECT_TRUE(h.events.empty());
}

// The tap is installed before the engine is started, so a failed start has to undo it: remove the
// tap, stop the engine and end the request's audio. The observation is added only after a
// successful start, hence none is recorded.
TEST(SpeechInputStart, EngineThatFailsToStartIsTornDown) {
  Harness h;
  h.world.audioEngines.startSucceeds = false;
  h.command("start");
  const auto engine = h.world.audioEngines.last();
  EXPECT_TRUE(engine->tapInstalled);
  EXPECT_TRUE(engine->tapRemoved);
  EXPECT_TRUE(engine->stopped);
  EXPECT_TRUE(engine->observations.empty());
  EXPECT_EQ(h.world.recognizer->requests[0]->endAudioCalls, 1);
  h.expectReset();
}

// --- from listening to the end of the session ---

struct Step {
  // The enumerators live in the scope of Step, so Step::partial does not clash with the function
  // partial that builds an event.
  enum Kind { command, partial, finalResult, failure, noResult, configurationChange, fire, cancel };
  Kind kind;
  // Absent means that the result has no transcript, while an empty string is a transcript of its
  // own. Final() keeps the last text and Final("") replaces it with nothing.
  std::optional<std::string> text;
};
Step Cmd(std::string text) { return {Step::command, std::move(text)}; }
Step Partial(std::string text) { return {Step::partial, std::move(text)}; }
Step Final(std::optional<std::string> text = std::nullopt) {
  return {Step::finalResult, std::move(text)};
}
// With a text, this is an error that brings a last transcript along; without one, just the error.
Step Failed(std::optional<std::string> text = std::nullopt) {
  return {Step::failure, std::move(text)};
}
Step NoResult() { return {Step::noResult, std::nullopt}; }
Step Change() { return {Step::configurationChange, std::nullopt}; }
Step Fire() { return {Step::fire, std::nullopt}; }
Step Cancel() { return {Step::cancel, std::nullopt}; }

// Plays the steps on the session that is listening; results, notifications and timers are the
// ones that session set up, whatever happened since.
void play(Harness& h, const std::vector<Step>& steps) {
  // Fetched once before the first step, so steps after a Cancel still speak for the old session.
  // The session must be listening by then, or there is no task or observation to use.
  const auto task = h.world.lastTask();
  const auto engine = h.world.audioEngines.last();
  for (const Step& step : steps) {
    switch (step.kind) {
      case Step::command:
        // The text is present because Cmd, the builder for this kind, requires one.
        h.input->handle(*step.text);
        break;
      case Step::partial:
        h.world.deliver(*task, step.text, false, false);
        break;
      case Step::finalResult:
        h.world.deliver(*task, step.text, true, false);
        break;
      case Step::failure:
        h.world.deliver(*task, step.text, false, true);
        break;
      case Step::noResult:
        h.world.deliver(*task, std::nullopt, false, false);
        break;
      case Step::configurationChange:
        // Also after the observation was removed: a notification already on its way.
        engine->observations.at(0)->changed();
        break;
      case Step::fire: {
        // Takes whichever timer is pending at this step. Two Fire steps in a row therefore fire
        // the listening limit first and then the grace period that replaced it.
        const auto timer = h.world.mainLoop.pendingTimer();
        ASSERT_NE(timer, nullptr) << "no timer pending";
        FakeMainLoop::fire(*timer);
        break;
      }
      case Step::cancel:
        h.cancel();
        break;
    }
    // Draining after each step lets its effects finish before the next one, so the order of the
    // steps is the order in which the controller sees them.
    h.world.mainLoop.drain();
  }
}

// The expected events leave out "requesting" and "listening", which startListening has already
// taken.
struct SessionCase {
  const char* name = "";
  std::vector<Step> steps = {};
  Events expected = {};
  State finalState = State::idle;
};

TEST(SpeechInputSession, ResultsStopTimersAndFailures) {
  // The same failure reads differently by state: while listening it publishes an error with the
  // last transcript, while stopping it is a normal end. A failure with a text stores that text
  // without a partial event of its own: Partial("a") and then Failed("a b") publish "a" while
  // listening and then the error with "a b".
  const std::vector<SessionCase> cases = {
      {"partials, stop, late partial, final",
       {Partial("go"), Partial("go forward"), Cmd("stop"), Partial("go forward ten"),
        Final("go forward ten meters")},
       {partial("listening", "go"), partial("listening", "go forward"), plain("stopping"),
        partial("stopping", "go forward ten"), ended("go forward ten meters")}},
      {"final while listening",
       {Partial("a"), Final("a b")},
       {partial("listening", "a"), ended("a b")}},
      {"final without transcript keeps the last one",
       {Partial("z"), Final()},
       {partial("listening", "z"), ended("z")}},
      {"final with an empty transcript replaces the last one",
       {Partial("z"), Final("")},
       {partial("listening", "z"), ended("")}},
      {"an empty partial counts as a transcript",
       {Partial("")},
       {partial("listening", "")},
       State::listening},
      {"no result, no error, not final: nothing",
       {NoResult(), Cmd("stop"), NoResult()},
       {plain("stopping")},
       State::stopping},
      {"grace period ends the session with an empty transcript",
       {Cmd("stop"), Fire()},
       {plain("stopping"), ended("")}},
      {"result after the grace period is dropped",
       {Partial("a"), Cmd("stop"), Fire(), Final("late"), Partial("later"), Failed()},
       {partial("listening", "a"), plain("stopping"), ended("a")}},
      {"listening limit stops, grace period ends",
       {Partial("long"), Fire(), Fire()},
       {partial("listening", "long"), plain("stopping"), ended("long")}},
      {"error while listening breaks off with the last transcript",
       {Partial("a"), Failed()},
       {partial("listening", "a"), brokenOff(kEnded, "a")}},
      {"error carrying a transcript stores it first",
       {Partial("a"), Failed("a b")},
       {partial("listening", "a"), brokenOff(kEnded, "a b")}},
      {"error while stopping is a normal end",
       {Partial("x"), Cmd("stop"), Failed()},
       {partial("listening", "x"), plain("stopping"), ended("x")}},
      {"audio change while listening",
       {Partial("p"), Change()},
       {partial("listening", "p"), brokenOff(kInputChanged, "p")}},
      {"audio change after stop is ignored",
       {Cmd("stop"), Change(), Final("q")},
       {plain("stopping"), ended("q")}},
      {"second stop, ready and start while stopping are ignored",
       {Cmd("stop"), Cmd("stop"), Cmd("ready"), Cmd("start")},
       {plain("stopping")},
       State::stopping},
      {"ready and start while listening are ignored",
       {Cmd("ready"), Cmd("start")},
       {},
       State::listening},
      {"outside cancel, then the old session's callbacks",
       {Partial("a"), Cancel(), Partial("b"), Final("c"), Failed(), Change()},
       {partial("listening", "a")}},
      {"outside cancel while stopping", {Cmd("stop"), Cancel(), Final("c")}, {plain("stopping")}},
  };
  for (const SessionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.startListening();
    play(h, c.steps);
    EXPECT_EQ(h.events, c.expected);
    h.expectState(c.finalState);
  }
}

TEST(SpeechInputSession, StoppingIsPublishedBeforeTheAudioStops) {
  Harness h;
  h.startListening();
  const auto engine = h.world.audioEngines.last();
  const auto request = h.world.recognizer->requests[0];
  const auto limit = h.world.mainLoop.pendingTimer();
  // Proves that the callback below met a "stopping" event; without it the test would pass even if
  // none was published.
  bool seen = false;
  // Looks at the platform while "stopping" is being published. If the audio were stopped first,
  // the engine would already be marked as stopped and the request as ended here.
  h.onPublish = [&](const DictationEvent& event) {
    if (event != plain("stopping")) return;
    seen = true;
    EXPECT_FALSE(engine->stopped);
    EXPECT_EQ(request->endAudioCalls, 0);
  };
  h.command("stop");
  EXPECT_TRUE(seen);
  // Audio is down, the request has its end of audio, recognition goes on.
  EXPECT_TRUE(engine->stopped);
  EXPECT_TRUE(engine->tapRemoved);
  EXPECT_TRUE(engine->destroyed);
  EXPECT_TRUE(engine->observations[0]->removed);
  EXPECT_EQ(request->endAudioCalls, 1);
  const fakes::Held held = h.world.held();
  EXPECT_FALSE(held.audio);
  EXPECT_FALSE(held.observer);
  EXPECT_TRUE(held.request);
  EXPECT_TRUE(held.task);
  EXPECT_FALSE(h.world.lastTask()->cancelled);
  // The grace period replaced the listening limit.
  EXPECT_TRUE(limit->invalidated);
  ASSERT_EQ(h.world.mainLoop.pendingTimers(), 1);
  // The grace period in seconds: how long the final result may take before the session ends with
  // the transcript it has.
  EXPECT_EQ(h.world.mainLoop.pendingTimer()->seconds, 3);

  h.world.deliver(*h.world.lastTask(), "done", true, false);
  h.world.mainLoop.drain();
  // The end of audio belongs to taking down the engine, which "stop" has already done, so ending
  // the session must not signal it a second time.
  EXPECT_EQ(request->endAudioCalls, 1) << "the engine was already gone";
  h.expectReset();
}

TEST(SpeechInputSession, StopWhileRequestingEndsAtOnce) {
  Harness h;
  h.world.permissions.speechStatus = SpeechAuthorization::notDetermined;
  h.command("start");
  h.command("stop");
  // There is no audio to finish, so the session skips "stopping" and goes straight to a plain
  // "idle", without transcript or final flag. A further "stop" finds no session and publishes
  // nothing.
  EXPECT_EQ(h.take(), (Events{plain("requesting"), plain("idle")}));
  h.expectReset();
  h.command("stop");
  EXPECT_TRUE(h.events.empty());
}

TEST(SpeechInputSession, EachSessionStartsWithAnEmptyTranscript) {
  // However the session with a transcript ended, the next one that ends without any transcript
  // of its own carries an empty one.
  const std::vector<std::vector<Step>> endings = {
      {Partial("old"), Cancel()},
      {Partial("old"), Cmd("stop"), Fire()},
      {Partial("old"), Failed()},
      {Partial("old"), Change()},
  };
  for (const std::vector<Step>& ending : endings) {
    Harness h;
    h.startListening();
    play(h, ending);
    h.take();
    h.expectReset();
    h.startListening();
    // The second session hears nothing and is ended by its grace timer. A transcript left over
    // from the first would show up here as "old".
    play(h, {Cmd("stop"), Fire()});
    EXPECT_EQ(h.take(), (Events{plain("stopping"), ended("")}));
  }
}

// --- commands ---

TEST(SpeechInputCommands, OnlyExactCommandWordsCount) {
  // The texts differ from a command by case, by a space or newline, or altogether, so the
  // comparison must neither trim nor ignore case.
  for (const char* text : {"Start", "START", "start ", " start", "Ready", "READY", "ready\n",
                           "Stop", "stop ", "", "toggle"}) {
    SCOPED_TRACE(text);
    Harness h;
    // Both states are needed. While idle, a loosely matched "Start" or "Ready" would show, but
    // "Stop" is ignored there anyway. While listening it is the other way round.
    h.command(text);
    EXPECT_TRUE(h.events.empty());
    h.expectReset();
    h.startListening();
    h.command(text);
    EXPECT_TRUE(h.events.empty());
    h.expectState(State::listening);
  }
}

TEST(SpeechInputCommands, NothingHappensWhileIdleWithoutACommand) {
  Harness h;
  h.cancel();
  h.command("stop");
  EXPECT_TRUE(h.events.empty());
  h.expectReset();
  EXPECT_TRUE(h.world.audioEngines.engines.empty());
  // The recognizer is made on the first "ready" or "start", not by the constructor, nor by a
  // cancel or stop with no session.
  EXPECT_EQ(h.world.recognizers.made, 0);
}

TEST(SpeechInputCommands, ReadyAndStartAreIgnoredWhileRequesting) {
  Harness h;
  h.world.permissions.speechStatus = SpeechAuthorization::notDetermined;
  h.command("start");
  h.command("ready");
  h.command("start");
  EXPECT_EQ(h.take(), Events{plain("requesting")});
  // A second "start" that got through would have asked the user again.
  EXPECT_EQ(h.world.permissions.speechPrompts.size(), 1u);
  // The first session goes on.
  h.world.permissions.speechPrompts[0]->answer(SpeechAuthorization::authorized);
  h.world.mainLoop.drain();
  EXPECT_EQ(h.take(), Events{plain("listening")});
}

// --- late continuations of ended sessions ---

TEST(SpeechInputSessions, LatePermissionAnswersAreDroppedAlsoAfterANewSession) {
  Harness h;
  auto& permissions = h.world.permissions;
  // The statuses stay at not determined for the whole test, so each new session asks again and the
  // prompts can be told apart by index.
  permissions.speechStatus = SpeechAuthorization::notDetermined;
  permissions.microphoneStatus = MicrophoneAuthorization::notDetermined;
  h.command("start");
  h.command("stop");
  h.command("start");
  ASSERT_EQ(permissions.speechPrompts.size(), 2u);
  EXPECT_EQ(h.take(), (Events{plain("requesting"), plain("idle"), plain("requesting")}));

  // The first prompt's answer, granted or not, belongs to the ended session.
  permissions.speechPrompts[0]->answer(SpeechAuthorization::authorized);
  permissions.speechPrompts[0]->answer(SpeechAuthorization::denied);
  h.world.mainLoop.drain();
  // The second session is requesting as well, so looking at the state alone would let the first
  // prompt's grant through and open a microphone prompt. The answer has to be matched to its own
  // session.
  EXPECT_TRUE(h.events.empty());
  EXPECT_TRUE(permissions.microphonePrompts.empty());

  permissions.speechPrompts[1]->answer(SpeechAuthorization::authorized);
  h.world.mainLoop.drain();
  ASSERT_EQ(permissions.microphonePrompts.size(), 1u);
  // Cancels with the first microphone prompt still open. The third session then gets speech prompt
  // 2 and microphone prompt 1.
  h.cancel();
  h.command("start");
  permissions.speechPrompts[2]->answer(SpeechAuthorization::authorized);
  h.world.mainLoop.drain();
  ASSERT_EQ(permissions.microphonePrompts.size(), 2u);
  h.take();

  // Both answers must be ignored: the grant would start recording before the user has answered the
  // current prompt, and the refusal would end the new session.
  permissions.microphonePrompts[0]->answer(true);
  permissions.microphonePrompts[0]->answer(false);
  h.world.mainLoop.drain();
  EXPECT_TRUE(h.events.empty());
  EXPECT_TRUE(h.world.audioEngines.engines.empty());
  h.expectState(State::requesting);

  permissions.microphonePrompts[1]->answer(true);
  h.world.mainLoop.drain();
  EXPECT_EQ(h.take(), Events{plain("listening")});
}

TEST(SpeechInputSessions, OldResultsNotificationsAndTimersDoNotTouchANewSession) {
  Harness h;
  h.startListening();
  const auto oldTask = h.world.lastTask();
  const auto oldEngine = h.world.audioEngines.last();
  const auto oldLimit = h.world.mainLoop.pendingTimer();
  // Delivered but not drained, so the result is still waiting in the main queue when its session
  // is cancelled.
  h.world.deliver(*oldTask, "queued before the cancel", false, false);
  h.cancel();  // e.g. a new navigation
  // The drain in here runs the old queued result after the new "start" was handled. The exact
  // comparison of the opening events would show it if it got through.
  h.startListening();
  const auto newTask = h.world.lastTask();
  h.world.deliver(*newTask, "new", false, false);
  h.world.mainLoop.drain();
  EXPECT_EQ(h.take(), Events{partial("listening", "new")});

  h.world.deliver(*oldTask, "old", false, false);
  h.world.deliver(*oldTask, "old final", true, false);
  h.world.deliver(*oldTask, std::nullopt, false, true);
  oldEngine->observations[0]->changed();
  // The cancel took this timer away, yet its callback runs once more here. Taken for the new
  // session's limit, it would publish "stopping".
  FakeMainLoop::fireLate(*oldLimit);
  h.world.mainLoop.drain();
  EXPECT_TRUE(h.events.empty());
  h.expectState(State::listening);
  EXPECT_FALSE(newTask->cancelled);
  // The transcript is still the new session's: a final result without one ends with it.
  h.world.deliver(*newTask, std::nullopt, true, false);
  h.world.mainLoop.drain();
  EXPECT_EQ(h.take(), Events{ended("new")});

  // A grace timer of an ended session is just as harmless.
  h.startListening();
  h.command("stop");
  const auto grace = h.world.mainLoop.pendingTimer();
  ASSERT_NE(grace, nullptr);
  h.cancel();
  EXPECT_EQ(h.take(), Events{plain("stopping")});
  h.startListening();
  // If this counted for the new session, it would end it at once as though its grace period were
  // over.
  FakeMainLoop::fireLate(*grace);
  h.world.mainLoop.drain();
  EXPECT_TRUE(h.events.empty());
  h.expectState(State::listening);
}

TEST(SpeechInputSessions, ContinuationsAfterTheControllerIsGoneDoNothing) {
  Harness h;
  h.startListening();
  const auto task = h.world.lastTask();
  const auto engine = h.world.audioEngines.last();
  const auto limit = h.world.mainLoop.pendingTimer();
  // Copied so that the notification can still be called after the controller has released its
  // observation.
  std::function<void()> changed = engine->observations[0]->changed;
  h.input.reset();
  // Destruction publishes nothing and only releases what the controller held.
  EXPECT_TRUE(engine->destroyed);
  EXPECT_TRUE(task->destroyed);
  h.world.deliver(*task, "late", true, false);
  changed();
  FakeMainLoop::fireLate(*limit);
  h.world.mainLoop.drain();
  EXPECT_TRUE(h.events.empty());
}

TEST(SpeechInputSessions, AnswersAndResultsFromOtherThreadsWaitForTheMainQueue) {
  Harness h;
  h.world.permissions.speechStatus = SpeechAuthorization::notDetermined;
  h.world.permissions.microphoneStatus = MicrophoneAuthorization::notDetermined;
  h.command("start");
  h.take();
  // The thread is joined at once, so nothing runs in parallel. What counts is that the answer is
  // queued and not acted on in the calling thread.
  std::thread([&] {
    h.world.permissions.speechPrompts[0]->answer(SpeechAuthorization::authorized);
  }).join();
  EXPECT_TRUE(h.world.permissions.microphonePrompts.empty());
  h.world.mainLoop.drain();
  std::thread([&] { h.world.permissions.microphonePrompts.at(0)->answer(true); }).join();
  EXPECT_TRUE(h.events.empty());
  EXPECT_TRUE(h.world.audioEngines.engines.empty());
  h.world.mainLoop.drain();
  EXPECT_EQ(h.take(), Events{plain("listening")});

  const auto task = h.world.lastTask();
  std::thread([&] {
    // Calls the task's handler directly from the other thread, with the texts "0" to "99", each
    // neither final nor failed.
    for (int i = 0; i < 100; ++i) task->handler(RecognitionResult{std::to_string(i), false, false});
  }).join();
  EXPECT_TRUE(h.events.empty());
  // One queued entry for each result: they are not merged, so 100 results become 100 events.
  EXPECT_EQ(h.world.mainLoop.queued(), 100u) << "every result waits for the main queue";
  h.world.mainLoop.drain();
  ASSERT_EQ(h.events.size(), 100u);
  // The last event carries the last result, as the queue keeps the order of delivery.
  EXPECT_EQ(h.events.back(), partial("listening", "99"));
}

// --- the event on the wire ---

TEST(SpeechInputEvents, KeysThatDoNotApplyAreAbsent) {
  EXPECT_EQ(plain("ready").toJson(), R"({"state":"ready"})");
  EXPECT_EQ(unavailable(kMicrophoneRefused).toJson(),
            R"({"state":"unavailable","message":"Microphone permission was not granted."})");
  // Neither message nor final appears: an absent text and a flag that is false are left out
  // instead of being written as null or false.
  EXPECT_EQ(partial("stopping", "go").toJson(), R"({"state":"stopping","transcript":"go"})");
  // An empty transcript is still written, because it is present, and final appears since it is
  // true.
  EXPECT_EQ(ended("").toJson(), R"({"state":"idle","transcript":"","final":true})");
  // Quotes inside the transcript must be escaped, or the JSON string would end early.
  EXPECT_EQ(brokenOff(kInputChanged, "a \"b\"").toJson(),
            std::string(R"({"state":"error","message":")") + kInputChanged +
                R"(","transcript":"a \"b\"","final":true})");

  // Everything a whole session publishes has the same forms.
  Harness h;
  h.command("ready");
  h.command("start");
  // The events are not taken between the sessions, so the loop below sees both: one that ends with
  // a final result and one broken off by an audio change.
  play(h, {Partial("x"), Cmd("stop"), Partial("x y"), Final("x y z")});
  h.command("start");
  play(h, {Change()});
  for (const DictationEvent& event : h.events) {
    EXPECT_TRUE(forms::hasEventForm(event));
    // Searches the whole text of the event, so the transcripts played above must not contain these
    // words themselves.
    EXPECT_THAT(event.toJson(), ::testing::Not(::testing::HasSubstr("false")));
    EXPECT_THAT(event.toJson(), ::testing::Not(::testing::HasSubstr("null")));
  }
}

}  // namespace
}  // namespace orvelle::dictation
