// Random, seeded interleavings of everything that can reach the dictation controller: page
// commands, permission answers, recognition results, audio configuration notifications,
// timers, main-queue steps and outside cancels, in any order and also for sessions that have
// long ended. After every step the controller's invariants must hold, and a continuation of a
// session that is no longer current must change nothing and publish nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <random>
#include <sstream>

#include "EventForms.h"
#include "SpeechFakes.h"
#include "dictation/SpeechInput.h"

namespace orvelle::dictation {
namespace {

using fakes::FakeMainLoop;
using fakes::FakeSpeechWorld;
using fakes::Held;
using State = forms::Announced;

// What a stale continuation must leave exactly as it found it: the state the events announced,
// what the controller holds of the platform and what the platform saw of it.
struct Snapshot {
  State state;
  Held held;
  int pendingTimers;
  // The fakes add to these lists and remove nothing, so an equal count means that no engine, task
  // or prompt was made in between. `prompts` is the sum of both kinds.
  size_t engines, tasks, prompts;
  bool operator==(const Snapshot&) const = default;
};

// Drives one controller through a seeded random walk. step() picks an action, published() takes in
// the events it causes, and checkInvariants() compares the fakes' records with the state last
// announced. The controller is not asked for its state: `state_` comes from its events, and
// cancel() is the one place that sets it by hand.
class Model {
 public:
  // The controller is made in the body, when every member already exists, because its callback
  // writes to members declared after `input_`. The callback holds `this`, so a Model must stay
  // where it was built.
  explicit Model(unsigned seed) : random_(seed) {
    input_ = std::make_shared<SpeechInput>(
        world_.platform(), [this](const DictationEvent& event) { published(event); });
  }

  void run(int steps) {
    // HasFailure() also sees failed EXPECTs, which do not stop a function by themselves. The walk
    // therefore ends at the first bad step, while the log still shows what led to it.
    for (int i = 0; i < steps && !::testing::Test::HasFatalFailure(); ++i) {
      step();
      checkInvariants();
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "after step " << i << "; last steps:\n" << history();
        return;
      }
    }
  }

  const std::map<std::string, int>& seen() const { return seen_; }

 private:
  // Uniform in 0 to n - 1; `n` must be at least 1. chance(70) is true for the draws 0 to 69 out of
  // 0 to 99.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  bool chance(int percent) { return pick(100) < percent; }
  template <typename T>
  const T& choose(const std::vector<T>& items) {
    // Recent items more often: most callbacks belong to the latest session.
    const int n = static_cast<int>(items.size());
    // `items` must not be empty. The uniform draw includes the last item too: with 4 items the
    // last is taken in 60 + 10 = 70% of cases and the others in 10% each. The result refers into
    // `items`, so it holds only while that vector is not changed.
    return items[chance(60) ? n - 1 : pick(n)];
  }

  void log(std::string text) {
    log_.push_back(std::move(text));
    // The limit is 40 lines, not 40 steps: an action and each event it publishes take a line of
    // their own.
    if (log_.size() > 40) log_.pop_front();
  }
  std::string history() const {
    std::ostringstream out;
    for (const std::string& line : log_) out << "  " << line << "\n";
    return out.str();
  }

  Snapshot snapshot() const {
    return {state_,
            world_.held(),
            world_.mainLoop.pendingTimers(),
            world_.audioEngines.engines.size(),
            world_.recognizer->tasks.size(),
            world_.permissions.speechPrompts.size() + world_.permissions.microphonePrompts.size()};
  }

  // A continuation of the session `generation` is current only while that session runs.
  bool current(int generation) const {
    // The number alone is not enough: it moves on when the next session announces "requesting", so
    // after session 3 ends it stays 3. The idle test makes the late callbacks of session 3 stale
    // in that gap.
    return state_ != State::idle && generation == world_.generation.value;
  }

  // Runs a continuation that belongs to session `generation`.
  template <typename F>
  void continuation(int generation, F&& run) {
    // Decided before `run`, which may itself end the session. A continuation that was current may
    // change things; published() and checkInvariants() judge the result.
    const bool stale = !current(generation);
    const Snapshot before = snapshot();
    const size_t eventsBefore = events_;
    run();
    if (stale) {
      EXPECT_EQ(events_, eventsBefore) << "a stale session published";
      EXPECT_TRUE(snapshot() == before) << "a stale session changed the controller";
    }
  }

  // Runs inside the controller's own call, in the middle of a step, so it sees what is held at the
  // very moment of the event. checkInvariants() looks again when the step is over.
  void published(const DictationEvent& event) {
    ++events_;
    // The key is the JSON up to its first comma, plus a suffix.
    // {"state":"listening","transcript":"go"} becomes {"state":"listening"+transcript, without a
    // closing brace. With no comma, find() gives npos and the whole text stays, brace included:
    // {"state":"ready"}. The list at the end of the test relies on both shapes.
    ++seen_[event.toJson().substr(0, event.toJson().find(',')) +
            (event.transcript && !event.final ? "+transcript" : "") +
            (event.final ? "+final" : "")];
    log("  published " + event.toJson());
    EXPECT_TRUE(forms::hasEventForm(event));
    // The state has changed before the event goes out: what the controller holds fits it.
    state_ = forms::announcedBy(event);
    const Held held = world_.held();
    if (event.state == "requesting") {
      ++world_.generation.value;  // a new session: whatever it sets up from now on is its own
      EXPECT_EQ(held, Held{}) << "a session begins with nothing of the last one";
    } else if (event.state == "listening") {
      // The timer is left out here; checkInvariants() requires it once the step is over.
      EXPECT_TRUE(held.audio && held.request && held.task && held.observer);
    } else if (event.state == "stopping") {
      // A "stopping" with a transcript may come later in the session, when the audio has already
      // gone, so it is exempt.
      if (!event.transcript) {
        EXPECT_TRUE(held.audio) << "stopping must go out before the audio stops";
      }
    } else {  // ready, idle, unavailable, error
      // Two checks, since they read different flags: `held.timer` tells whether the timer object
      // was let go, pendingTimers() whether it was invalidated or fired. Dropping a fake timer
      // does not invalidate it.
      EXPECT_EQ(held, Held{});
      EXPECT_EQ(world_.mainLoop.pendingTimers(), 0);
    }
  }

  // Each number has a 5% chance, so the number of cases sets the weight: commands and results 20%
  // each, a change of the world 5%. Several actions do nothing when there is nothing to act on,
  // such as an answer with no open prompt.
  void step() {
    // Half the entries are the exact words; the others differ in case or whitespace, or are empty.
    // The invariants must hold whichever is sent.
    static const std::vector<std::string> commands = {"ready",  "start",  "stop",  "start",
                                                      "stop",   "ready",  "Start", "START",
                                                      "start ", "stop\n", "Ready", ""};
    switch (pick(20)) {
      case 0:
      case 1:
      case 2:
      case 3: {
        const std::string& command = commands[pick(static_cast<int>(commands.size()))];
        log("command '" + command + "'");
        input_->handle(command);
        break;
      }
      case 4:
        changeWorld();
        break;
      case 5:
        deliverResult();
        break;
      case 6:
      case 7:
        answerSpeech();
        break;
      case 8:
      case 9:
        answerMicrophone();
        break;
      case 10:
      case 11:
      case 12:
        deliverResult();
        break;
      case 13:
        notifyConfigurationChange();
        break;
      case 14:
      case 15:
        fireTimer();
        break;
      case 16:
      case 17:
        // Either a single step, which leaves others waiting to mix with later actions, or a run
        // until the queue is empty. The limit of 1000 ends the run even if steps keep posting new
        // ones.
        runQueued(chance(70) ? 1 : 1000);
        break;
      case 18:
        log("outside cancel");
        input_->cancel();
        // cancel() announces no end, so the state is set by hand. checkInvariants() then expects
        // everything to have been released.
        state_ = State::idle;
        break;
      case 19:
        feedTap();
        break;
    }
  }

  // Changes what the fakes report from now on. An engine copies its format and start result when
  // it is made, so those two reach later engines only. Half the calls restore a working world;
  // otherwise the single changes below would pile up and few sessions would get as far as
  // listening.
  void changeWorld() {
    auto& permissions = world_.permissions;
    if (chance(50)) {
      // Back to a world where dictation works, with or without asking the user.
      permissions.speechStatus =
          chance(50) ? SpeechAuthorization::authorized : SpeechAuthorization::notDetermined;
      permissions.microphoneStatus =
          chance(50) ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::notDetermined;
      world_.recognizers.supported = world_.recognizer->onDevice = true;
      world_.recognizer->available = world_.audioEngines.startSucceeds = true;
      world_.audioEngines.format = {16000, 1};
      log("everything in place; speech " +
          std::to_string(static_cast<int>(permissions.speechStatus)) + ", microphone " +
          std::to_string(static_cast<int>(permissions.microphoneStatus)));
      return;
    }
    switch (pick(7)) {
      case 0: {
        // Repeats weight the draw: 3 has three chances in eight, 0 has two and the others one
        // each.
        const int values[] = {0, 0, 1, 2, 3, 3, 3, 5};
        permissions.speechStatus = static_cast<SpeechAuthorization>(values[pick(8)]);
        log("speech status " + std::to_string(static_cast<int>(permissions.speechStatus)));
        break;
      }
      case 1: {
        const int values[] = {0, 0, 1, 2, 3, 3, 3, 6};
        permissions.microphoneStatus = static_cast<MicrophoneAuthorization>(values[pick(8)]);
        log("microphone status " + std::to_string(static_cast<int>(permissions.microphoneStatus)));
        break;
      }
      case 2:
        world_.recognizers.supported = chance(80);
        log(std::string("language supported ") + (world_.recognizers.supported ? "yes" : "no"));
        break;
      case 3:
        world_.recognizer->onDevice = chance(80);
        log(std::string("on device ") + (world_.recognizer->onDevice ? "yes" : "no"));
        break;
      case 4:
        world_.recognizer->available = chance(80);
        log(std::string("available ") + (world_.recognizer->available ? "yes" : "no"));
        break;
      case 5: {
        // Three of the six have no usable rate or channel count. NaN is a case of its own because
        // every ordered comparison with it is false, so a test like `rate <= 0` does not catch it.
        const AudioFormat formats[] = {{16000, 1}, {48000, 2},
                                       {16000, 1}, {0, 1},
                                       {16000, 0}, {std::numeric_limits<double>::quiet_NaN(), 1}};
        world_.audioEngines.format = formats[pick(6)];
        log("input format " + std::to_string(world_.audioEngines.format.sampleRate) + "/" +
            std::to_string(world_.audioEngines.format.channelCount));
        break;
      }
      case 6:
        world_.audioEngines.startSucceeds = chance(80);
        log(std::string("engine starts ") + (world_.audioEngines.startSucceeds ? "yes" : "no"));
        break;
    }
  }

  // Prompts of ended sessions stay open until answered, so an answer can arrive long after its
  // session. Each prompt is answered once at most.
  void answerSpeech() {
    std::vector<std::shared_ptr<fakes::SpeechPrompt>> open;
    for (const auto& prompt : world_.permissions.speechPrompts)
      if (!prompt->answered) open.push_back(prompt);
    if (open.empty()) return;
    const auto& prompt = choose(open);
    const int values[] = {0, 1, 2, 3, 3, 3, 4};
    const auto status = static_cast<SpeechAuthorization>(values[pick(7)]);
    log("speech answer " + std::to_string(static_cast<int>(status)) + " for session " +
        std::to_string(prompt->generation));
    prompt->answered = true;
    // The platform thread only posts: nothing may happen before the main queue runs.
    continuationOffMainThread(prompt->generation, [&] { prompt->answer(status); });
  }

  void answerMicrophone() {
    std::vector<std::shared_ptr<fakes::MicrophonePrompt>> open;
    for (const auto& prompt : world_.permissions.microphonePrompts)
      if (!prompt->answered) open.push_back(prompt);
    if (open.empty()) return;
    const auto& prompt = choose(open);
    const bool granted = chance(75);
    log(std::string("microphone answer ") + (granted ? "granted" : "refused") + " for session " +
        std::to_string(prompt->generation));
    prompt->answered = true;
    continuationOffMainThread(prompt->generation, [&] { prompt->answer(granted); });
  }

  void deliverResult() {
    // Tasks stay in this list after they are cancelled or finished, so results also reach ended
    // sessions, and one task may get more after its final one.
    const auto& tasks = world_.recognizer->tasks;
    if (tasks.empty()) return;
    const auto& task = choose(tasks);
    static const std::vector<std::string> words = {"go", "forward", "ten", "meters", ""};
    std::optional<std::string> text;
    if (chance(80)) {
      // With the empty word, the text can be "", "go " or " ten". In one case out of five there is
      // no text at all.
      text = words[pick(5)];
      if (chance(50)) *text += " " + words[pick(5)];
    }
    // One in ten is final, two in ten fail and the rest are partial; none is both final and
    // failed. The text is drawn separately, so a failure may carry words and a final result may
    // have none.
    const int kind = pick(10);
    const bool isFinal = kind == 0;
    const bool failed = kind == 1 || kind == 2;
    log("result '" + text.value_or("<none>") + "'" + (isFinal ? " final" : "") +
        (failed ? " failed" : "") + " for session " + std::to_string(task->generation));
    continuationOffMainThread(task->generation, [&] {
      task->handler(RecognitionResult{text, isFinal, failed});
    });
  }

  void notifyConfigurationChange() {
    std::vector<std::shared_ptr<fakes::ObservationRecord>> observations;
    for (const auto& engine : world_.audioEngines.engines)
      for (const auto& observation : engine->observations) observations.push_back(observation);
    if (observations.empty()) return;
    const auto& observation = choose(observations);
    // A removed observation delivers nothing new; one already on its way may still arrive.
    if (observation->removed && chance(50)) return;
    log("configuration change for session " + std::to_string(observation->generation) +
        (observation->removed ? " (removed)" : ""));
    // Unlike the answers and results, this callback may act at once. The tag covers the case that
    // it posts instead. If the session is still stopping, a removed observation counts as current
    // and the stale check does not apply.
    continuation(observation->generation, [&] {
      world_.mainLoop.postingTag = observation->generation;
      observation->changed();
      world_.mainLoop.postingTag = 0;
    });
  }

  void fireTimer() {
    if (auto timer = world_.mainLoop.pendingTimer(); timer && chance(80)) {
      log("timer " + std::to_string(timer->seconds) + " s fires for session " +
          std::to_string(timer->generation));
      continuation(timer->generation, [&] { FakeMainLoop::fire(*timer); });
      return;
    }
    // A block of an ended session that was already dispatched when it was invalidated.
    std::vector<std::shared_ptr<fakes::TimerRecord>> late;
    // Invalidated timers of the session still running are passed over until it ends. fireLate()
    // marks the timer as fired, so each block runs once at most.
    for (const auto& timer : world_.mainLoop.timers)
      if (!timer->fired && !current(timer->generation)) late.push_back(timer);
    if (late.empty()) return;
    const auto& timer = choose(late);
    log("late timer " + std::to_string(timer->seconds) + " s of session " +
        std::to_string(timer->generation));
    continuation(timer->generation, [&] { FakeMainLoop::fireLate(*timer); });
  }

  // A platform callback from another thread: it may only post to the main queue.
  template <typename F>
  void continuationOffMainThread(int generation, F&& call) {
    // These checks apply to current and stale sessions alike, as nothing may happen yet. The tag
    // stays with the posted step, and runQueued() uses it to judge the step when it runs.
    const Snapshot before = snapshot();
    const size_t eventsBefore = events_;
    const size_t queuedBefore = world_.mainLoop.queued();
    world_.mainLoop.postingTag = generation;
    call();
    world_.mainLoop.postingTag = 0;
    EXPECT_EQ(events_, eventsBefore) << "published off the main queue";
    EXPECT_TRUE(snapshot() == before) << "touched the controller off the main queue";
    EXPECT_EQ(world_.mainLoop.queued(), queuedBefore + 1) << "answer not posted";
  }

  // The tag tells which session a step belongs to. An untagged step has 0, which is stale as soon
  // as a first session has raised the number to 1, so a step that may change something needs its
  // session's tag.
  void runQueued(int count) {
    for (int i = 0; i < count; ++i) {
      std::optional<FakeMainLoop::Posted> posted = world_.mainLoop.take();
      if (!posted) return;
      log("main queue runs a step of session " + std::to_string(posted->tag));
      continuation(posted->tag, [&] { posted->step(); });
    }
  }

  void feedTap() {
    const auto engine = world_.audioEngines.last();
    // `tap` is empty once the tap was removed or the engine destroyed.
    if (!engine || !engine->tap) return;
    log("audio buffer");
    std::vector<int16_t> samples(1024);
    const Snapshot before = snapshot();
    const size_t eventsBefore = events_;
    engine->tap(AudioBuffer{samples.data(), samples.size()});
    EXPECT_EQ(events_, eventsBefore);
    EXPECT_TRUE(snapshot() == before);
  }

  void checkInvariants() {
    const State state = state_;
    const Held held = world_.held();
    const bool listening = state == State::listening;
    const bool running = listening || state == State::stopping;
    EXPECT_LE(world_.mainLoop.pendingTimers(), 1);
    // An idle or requesting controller has no timer running; a listening or stopping one has
    // exactly one.
    EXPECT_EQ(world_.mainLoop.pendingTimers(), running ? 1 : 0);
    EXPECT_EQ(held.timer, running);
    // While requesting, the engine may be waiting for the sound server: first for the input's
    // format (engine only), then for its start (engine, request and task).
    const bool waiting = state == State::requesting && held.audio;
    const bool waitingForStart = waiting && held.request;
    // While requesting, `waiting` is taken from `held.audio` itself, so having an engine or not
    // are both accepted. The request and the task must still come together, and not without an
    // engine.
    EXPECT_EQ(held.audio, listening || waiting);
    EXPECT_EQ(held.observer, listening);
    EXPECT_EQ(held.request, running || waitingForStart);
    EXPECT_EQ(held.task, running || waitingForStart);

    // `Held` has only yes or no; counting also catches a second engine or observation left alive
    // beside the current one.
    int liveEngines = 0, activeObservations = 0;
    for (const auto& engine : world_.audioEngines.engines) {
      if (!engine->destroyed) ++liveEngines;
      // The fake's destructor sets neither flag, so both show that removeTap() and stop() were
      // called before the engine was let go.
      if (engine->destroyed && engine->tapInstalled) {
        EXPECT_TRUE(engine->tapRemoved);
        EXPECT_TRUE(engine->stopped);
      }
      for (const auto& observation : engine->observations)
        if (!observation->removed) ++activeObservations;
    }
    EXPECT_EQ(liveEngines, listening || waiting ? 1 : 0);
    EXPECT_EQ(activeObservations, listening ? 1 : 0);

    const auto& tasks = world_.recognizer->tasks;
    for (size_t i = 0; i < tasks.size(); ++i) {
      // Only the newest task may be live. With three tasks while listening, tasks 0 and 1 must be
      // both cancelled and destroyed, and task 2 neither. A task that gave its final result must
      // be cancelled as well.
      const bool isCurrent = (running || waitingForStart) && i + 1 == tasks.size();
      EXPECT_EQ(tasks[i]->destroyed, !isCurrent);
      EXPECT_EQ(tasks[i]->cancelled, !isCurrent);
    }
    // None is allowed too, as for a session that ended without stopping.
    for (const auto& request : world_.recognizer->requests) EXPECT_LE(request->endAudioCalls, 1);
  }

  // Declared before `input_`, so it is built earlier and destroyed later: the platform given to
  // the controller points into it.
  FakeSpeechWorld world_;
  std::shared_ptr<SpeechInput> input_;
  State state_ = State::idle;  // as the events announced it
  std::mt19937 random_;
  // Counted separately from the state, so that an event that announces the same state again is
  // noticed.
  size_t events_ = 0;
  std::map<std::string, int> seen_;
  std::deque<std::string> log_;
};

// Up to 20 walks of 5000 steps. A seed repeats its walk with the same standard library; the
// results of uniform_int_distribution may differ between libraries.
TEST(SpeechInputModel, RandomInterleavingsKeepTheInvariants) {
  std::map<std::string, int> seen;
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Model model(seed);
    model.run(5000);
    if (::testing::Test::HasFailure()) return;
    for (const auto& [form, count] : model.seen()) seen[form] += count;
  }
  // The walks must reach every kind of event, or they prove little.
  for (const char* form :
       {R"({"state":"ready"})", R"({"state":"requesting"})", R"({"state":"listening"})",
        R"({"state":"listening"+transcript)", R"({"state":"stopping"})",
        R"({"state":"stopping"+transcript)", R"({"state":"idle"})", R"({"state":"idle"+final)",
        R"({"state":"unavailable")", R"({"state":"error")", R"({"state":"error"+final)"}) {
    // A form that did not occur is added by operator[] with 0 and fails here.
    EXPECT_GT(seen[form], 0) << form;
  }
}

}  // namespace
}  // namespace orvelle::dictation
