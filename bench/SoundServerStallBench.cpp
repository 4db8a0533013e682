// The main loop's longest stall while dictation talks to a sound server that answers, hangs
// (stopped with SIGSTOP) or is missing: the application's engine, which never waits for the
// server, side by side in one run with a baseline engine that waits on the main thread for
// each answer (up to the same one-second limit), as dictation did before. Both run under the
// same controller, recognizer and private PulseAudio server; rounds alternate between them.
//
//   orvelle-sound-server-stall-bench [ROUNDS]
//
// A 1 ms main-loop timer takes the time of each of its turns; a stall is the longest gap between
// two turns during one dictation step ("start" until "listening" or its error, "stop" until the
// final event). The figures are that gap, so about 1 ms means the main loop never stood still.
#include <glib.h>
#include <pulse/pulseaudio.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/PulseAudioEngine.h"
#include "dictation/SpeechInput.h"
#include "glib/GlibMainLoop.h"
#include "speech/LinuxSpeechPlatform.h"
#include "tests/audio/PulseServerFixture.h"

namespace {

using orvelle::MainLoop;
using orvelle::dictation::AudioBuffer;
using orvelle::dictation::AudioFormat;
using orvelle::dictation::DictationEvent;

// --- the baseline: every answer of the server awaited on the calling thread ---

class BlockingEngine final : public orvelle::dictation::AudioEngine {
 public:
  // Only the loop's thread starts here. The server is first contacted by connect(), so making an
  // engine waits for no answer.
  explicit BlockingEngine(MainLoop& mainLoop) : mainLoop_(mainLoop) {
    loop_ = pa_threaded_mainloop_new();
    pa_threaded_mainloop_start(loop_);
  }
  // The context's callback is cleared before the disconnect, so no state change calls back into a
  // half-destroyed object. The lock must be released before pa_threaded_mainloop_stop(), which
  // joins the loop's thread: that thread needs the lock to finish.
  ~BlockingEngine() override {
    pa_threaded_mainloop_lock(loop_);
    endCapture();
    if (context_ != nullptr) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  // Up to three answers are awaited in turn on the calling thread: the connection, the default
  // source's name, then that source's format. Each wait has its own one-second limit, and the
  // first failure skips the rest and leaves a default AudioFormat.
  void readInputFormat(std::function<void(AudioFormat)> answer) override {
    pa_threaded_mainloop_lock(loop_);
    AudioFormat format;
    if (connect()) {
      std::string source;
      if (serverInfo(source) && !source.empty()) format = sourceFormat(source);
    }
    pa_threaded_mainloop_unlock(loop_);
    // The result is posted after the lock is released, so the caller gets it in a later main-loop
    // turn and never from inside this call.
    mainLoop_.post([answer = std::move(answer), format] { answer(format); });
  }
  void installTap(size_t, const AudioFormat&,
                  std::function<void(const AudioBuffer&)> tap) override {
    // onRead() calls the tap on the loop's thread with this lock held, so the swap cannot fall in
    // the middle of a call. For the same reason the old tap is no longer running once removeTap()
    // returns to the main thread.
    pa_threaded_mainloop_lock(loop_);
    tap_ = std::move(tap);
    pa_threaded_mainloop_unlock(loop_);
  }
  void removeTap() override {
    pa_threaded_mainloop_lock(loop_);
    tap_ = nullptr;
    pa_threaded_mainloop_unlock(loop_);
  }
  void prepare() override {}
  void start(std::function<void(bool)> started) override {
    pa_threaded_mainloop_lock(loop_);
    bool ok = false;
    if (connect()) {
      // The stream asks for 16 kHz mono 16-bit samples whatever the source's own format is; the
      // server converts.
      static constexpr pa_sample_spec spec = {PA_SAMPLE_S16LE, 16000, 1};
      stream_ = pa_stream_new(context_, "Dictation", &spec, nullptr);
      pa_stream_set_state_callback(stream_, &BlockingEngine::signal, this);
      pa_stream_set_read_callback(stream_, &BlockingEngine::onRead, this);
      // The chain sends the request, waits for the stream to leave CREATING, then tells READY from
      // a failed or terminated stream, which also ends the wait. A timeout makes waitUntil()
      // return false.
      ok = pa_stream_connect_record(stream_, nullptr, nullptr, PA_STREAM_ADJUST_LATENCY) >= 0 &&
           waitUntil([this] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; }) &&
           pa_stream_get_state(stream_) == PA_STREAM_READY;
      // One more answer of the server is awaited before the start counts as a success; an empty
      // source name does not fail it.
      std::string source;
      ok = ok && serverInfo(source);
      // A stream that did not become ready is released here, so stream_ is null again after a
      // failed start.
      if (!ok) endCapture();
    }
    pa_threaded_mainloop_unlock(loop_);
    mainLoop_.post([started = std::move(started), ok] { started(ok); });
  }
  void stop() override {
    pa_threaded_mainloop_lock(loop_);
    // Only the stream goes; the context stays connected, so a later start() on this engine does
    // not wait for a new connection.
    endCapture();
    pa_threaded_mainloop_unlock(loop_);
  }
  std::unique_ptr<orvelle::dictation::Observation> observeConfigurationChanges(
      std::function<void()>) override {
    // The callback is dropped, so this engine reports no configuration changes; the caller still
    // gets an object to hold.
    return std::make_unique<orvelle::dictation::Observation>();
  }

 private:
  static void signal(pa_stream*, void* data) {
    pa_threaded_mainloop_signal(static_cast<BlockingEngine*>(data)->loop_, 0);
  }
  static void onContextState(pa_context*, void* data) {
    pa_threaded_mainloop_signal(static_cast<BlockingEngine*>(data)->loop_, 0);
  }
  static void onRead(pa_stream* stream, size_t, void* data) {
    auto* self = static_cast<BlockingEngine*>(data);
    const void* bytes = nullptr;
    size_t length = 0;
    while (pa_stream_readable_size(stream) > 0) {
      // A length of zero means there is no fragment to read, and pa_stream_drop() must not be
      // called without one, hence the return rather than a break to the drop.
      if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0) return;
      // Null bytes with a nonzero length are a hole in the recording. The tap is skipped, but the
      // hole must still be dropped or the loop would meet it again.
      if (bytes != nullptr && self->tap_) {
        // The length is in bytes and the buffer counts samples: 640 bytes are 320 samples, or 20
        // ms at 16 kHz. The bytes belong to the stream and are valid only until the drop below, so
        // a tap that keeps them must copy them.
        self->tap_(AudioBuffer{static_cast<const int16_t*>(bytes), length / sizeof(int16_t)});
      }
      pa_stream_drop(stream);
    }
  }

  // Waits on the loop, lock held, until `done` or one second; returns `done()`.
  template <typename Done>
  bool waitUntil(Done done) {
    // pa_threaded_mainloop_wait() has no time limit of its own, so a timer on the same loop sets
    // this flag and signals. The wait releases the lock while it sleeps, which lets the loop's
    // thread run the callbacks that make `done` true.
    struct Alarm {
      pa_threaded_mainloop* loop;
      bool expired = false;
    } alarm{loop_, false};
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), 1000 * PA_USEC_PER_MSEC);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    pa_time_event* event = api->time_new(
        api, &when,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
          static_cast<Alarm*>(data)->expired = true;
          pa_threaded_mainloop_signal(static_cast<Alarm*>(data)->loop, 0);
        },
        &alarm);
    while (!done() && !alarm.expired) pa_threaded_mainloop_wait(loop_);
    // The timer points at `alarm` on this stack frame, so it must be freed before the return,
    // whether or not it has fired.
    api->time_free(event);
    // Asked once more because either condition may have ended the loop: an answer that came
    // together with the alarm still counts.
    return done();
  }

  bool connect() {
    // An existing context is judged by its present state, without a new wait or a reconnection.
    // After a first attempt that took the full second, a start() on the same engine therefore
    // returns at once if the context is still not ready.
    if (context_ != nullptr) return pa_context_get_state(context_) == PA_CONTEXT_READY;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Baseline");
    pa_context_set_state_callback(context_, &BlockingEngine::onContextState, this);
    // NOAUTOSPAWN keeps the client library from launching a server itself, which would spoil the
    // scenario without one.
    return pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
           waitUntil([this] {
             const pa_context_state_t state = pa_context_get_state(context_);
             return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
           }) &&
           pa_context_get_state(context_) == PA_CONTEXT_READY;
  }

  // Lives on the waiting thread's stack while callbacks on the loop's thread fill it in; `self`
  // gives them the loop to signal.
  struct Reply {
    BlockingEngine* self;
    bool finished = false;
    std::string name;
    std::optional<pa_sample_spec> spec;
  };

  bool finish(pa_operation* operation, Reply& reply) {
    if (operation == nullptr) return false;
    waitUntil([&] { return reply.finished; });
    // After a timeout the callback could still come and write to a Reply that is gone; cancelling
    // the operation prevents that.
    if (!reply.finished) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return reply.finished;
  }

  bool serverInfo(std::string& source) {
    Reply reply{this, false, {}, std::nullopt};
    pa_operation* operation = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* reply = static_cast<Reply*>(data);
          if (info != nullptr && info->default_source_name != nullptr) {
            reply->name = info->default_source_name;
          }
          // Set even when no information came, so a refused request ends the wait at once.
          // serverInfo() then returns true with an empty name, which readInputFormat() checks for.
          reply->finished = true;
          pa_threaded_mainloop_signal(reply->self->loop_, 0);
        },
        &reply);
    const bool answered = finish(operation, reply);
    source = reply.name;
    return answered;
  }

  AudioFormat sourceFormat(const std::string& name) {
    Reply reply{this, false, {}, std::nullopt};
    pa_operation* operation = pa_context_get_source_info_by_name(
        context_, name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          auto* reply = static_cast<Reply*>(data);
          // The callback runs once for the source and once more with a nonzero `eol`, at the end
          // of the list or on an error. Only that last call finishes the reply, so the format is
          // already stored when the waiter wakes. An unknown source finishes without one and gives
          // a default AudioFormat.
          if (eol == 0 && info != nullptr) {
            reply->spec = info->sample_spec;
            return;
          }
          reply->finished = true;
          pa_threaded_mainloop_signal(reply->self->loop_, 0);
        },
        &reply);
    if (!finish(operation, reply) || !reply.spec) return {};
    return AudioFormat{static_cast<double>(reply.spec->rate), reply.spec->channels};
  }

  // Call with the loop's lock held. The callbacks are cleared before the disconnect so that it
  // triggers neither a signal nor a read, and a stream that has already failed is only released.
  // Repeated calls do nothing, since stream_ is null after the first.
  void endCapture() {
    if (stream_ == nullptr) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  MainLoop& mainLoop_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  // Guarded by the loop's lock, as it is set on the caller's thread and called on the loop's.
  std::function<void(const AudioBuffer&)> tap_;
};

// Makes the application's engine or the baseline, as chosen before each session.
class Engines final : public orvelle::dictation::AudioEngineFactory {
 public:
  explicit Engines(MainLoop& mainLoop) : mainLoop_(mainLoop), application_(mainLoop) {}
  // Read when an engine is made, so a change does not affect an engine that already exists.
  bool blocking = false;
  std::unique_ptr<orvelle::dictation::AudioEngine> makeEngine() override {
    if (blocking) return std::make_unique<BlockingEngine>(mainLoop_);
    return application_.makeEngine();
  }

 private:
  MainLoop& mainLoop_;
  orvelle::audio::PulseAudioEngineFactory application_;
};

// --- measuring ---

// The longest gap between two turns of a 1 ms main-loop timer since `reset()`.
class StallMeter {
 public:
  StallMeter() {
    source_ = g_timeout_add(
        1,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<StallMeter*>(data);
          const gint64 now = g_get_monotonic_time();
          // A blocked main loop cannot run the timer, so the block shows up as a late turn: if the
          // main thread waits for 1000 ms, the next turn records a gap of at least that.
          self->longest_ = std::max(self->longest_, now - self->last_);
          self->last_ = now;
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  // The timer holds a pointer to this object, so it must not outlive it.
  ~StallMeter() { g_source_remove(source_); }
  void reset() {
    last_ = g_get_monotonic_time();
    longest_ = 0;
  }
  double longestMs() const {
    // The gap still open counts too. A step can end in the same turn that blocked, before the
    // timer has run again, and its stall would otherwise be missed.
    return static_cast<double>(std::max(longest_, g_get_monotonic_time() - last_)) / 1000.0;
  }

 private:
  guint source_ = 0;
  gint64 last_ = g_get_monotonic_time();
  gint64 longest_ = 0;
};

template <typename Done>
void runMainLoop(double seconds, Done done) {
  // Each iteration may block until a source is ready, so the deadline is checked only between
  // turns. The meter's 1 ms timer keeps those turns coming even when nothing else happens.
  const gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
  while (!done() && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
}

struct Step {
  double stallMs = 0;   // longest main-loop gap during the step
  double answerMs = 0;  // from the command to the event that ends the step
  std::string ended;    // that event's state word (and message)
};

enum class Scenario { idle, answering, hungAtStart, hungWhileListening, missing };

const char* describe(Scenario scenario) {
  switch (scenario) {
    case Scenario::idle:
      return "no dictation, the main loop alone for 1 s (the machine's noise)";
    case Scenario::answering:
      return "server answers: \"start\" → \"listening\"";
    case Scenario::hungAtStart:
      return "server stopped (SIGSTOP): \"start\" → its error";
    case Scenario::hungWhileListening:
      return "server stopped while listening: \"stop\" → final";
    case Scenario::missing:
      return "no server: \"start\" → its error";
  }
  return "";
}

class Bench {
 public:
  Bench() {
    // Must come before the first engine connects, so that both engines find the private server.
    server_.useInThisProcess();
    input_ = std::make_shared<orvelle::dictation::SpeechInput>(
        orvelle::dictation::SpeechPlatform{&permissions_, &recognizers_, &engines_, &mainLoop_},
        [this](const DictationEvent& event) { events_.push_back(event); });
  }
  bool ready() const { return server_.isRunning(); }

  // Posts `command` and runs the main loop until an event ends the step.
  // Ends the session, if one runs.
  void stop() {
    // Without this check, command() could wait its full 10 s for an ending event when there is no
    // session to end.
    if (!sessionRuns()) return;
    command("stop", [](const DictationEvent& e) { return e.final || e.state == "idle"; });
  }

  // Whether the last event left a session running: "requesting", "listening" or "stopping".
  bool sessionRuns() const {
    if (events_.empty()) return false;
    const std::string& state = events_.back().state;
    return state == "requesting" || state == "listening" || state == "stopping";
  }

  Step command(const std::string& command, const std::function<bool(const DictationEvent&)>& ends) {
    // Only events from this index on can end the step: with three events already stored, the
    // search starts at index 3, and an earlier "listening" is not taken for the answer.
    const size_t before = events_.size();
    // Reset directly before handle(), because the baseline may block inside that call and the time
    // must fall within the step.
    meter_.reset();
    const gint64 begin = g_get_monotonic_time();
    input_->handle(command);
    std::optional<DictationEvent> last;
    runMainLoop(10, [&] {
      // One main-loop turn can bring several events, so all new ones are searched and the first
      // match ends the step, not just the latest event.
      for (size_t i = before; i < events_.size(); ++i) {
        if (ends(events_[i])) {
          last = events_[i];
          return true;
        }
      }
      return false;
    });
    Step step;
    step.answerMs = static_cast<double>(g_get_monotonic_time() - begin) / 1000.0;
    step.stallMs = meter_.longestMs();
    // "(none)" means that the 10 s limit passed without an ending event.
    step.ended = last ? last->state + (last->message ? ": " + *last->message : "") : "(none)";
    return step;
  }

  Step run(Scenario scenario, bool blocking) {
    // Set before the command, since the factory looks at it only when it makes an engine.
    engines_.blocking = blocking;
    const auto listeningOrEnd = [](const DictationEvent& e) {
      return e.state == "listening" || e.state == "error" || e.state == "idle";
    };
    const auto end = [](const DictationEvent& e) { return e.final || e.state == "error"; };
    Step step;
    switch (scenario) {
      case Scenario::idle:
        meter_.reset();
        runMainLoop(1, [] { return false; });
        step.stallMs = meter_.longestMs();
        step.answerMs = 0;
        step.ended = "–";
        // No dictation command was given, so there is nothing to cancel or clear.
        return step;
      case Scenario::answering:
        step = command("start", listeningOrEnd);
        stop();
        break;
      case Scenario::hungAtStart:
        server_.freeze(true);
        step = command("start", listeningOrEnd);
        // A start that ended in an error leaves no session, and stop() then returns at once. It
        // runs before the server is thawed so that a late answer cannot revive the attempt.
        stop();
        server_.freeze(false);
        break;
      case Scenario::hungWhileListening:
        // This step is not measured: the server has to be frozen after listening began, and only
        // "stop" is timed.
        command("start", listeningOrEnd);
        server_.freeze(true);
        step = command("stop", end);
        server_.freeze(false);
        break;
      case Scenario::missing:
        // Overrides the private server's address for this step; useInThisProcess() below points
        // the process back to it for the next scenario.
        setenv("PULSE_SERVER", orvelle::testing::missingPulseServerAddress().c_str(), 1);
        step = command("start", listeningOrEnd);
        stop();
        server_.useInThisProcess();
        break;
    }
    input_->cancel();
    events_.clear();  // the cancel ended any session silently
    // Gives work already queued on the main loop 50 ms to run outside any measured step. Events it
    // publishes fall before the next command's starting index and cannot end that step.
    runMainLoop(0.05, [] { return false; });
    return step;
  }

 private:
  orvelle::testing::PulseServer server_;
  orvelle::GlibMainLoop mainLoop_;
  orvelle::speech::LinuxPermissions permissions_;
  orvelle::speech::LinuxSpeechRecognizerFactory recognizers_{
      orvelle::speech::SphinxModel::debianUsEnglish(), "en"};
  Engines engines_{mainLoop_};
  std::vector<DictationEvent> events_;
  // Declared after the platform objects and the event list that it points to, so this reference to
  // the controller is released before they are destroyed.
  std::shared_ptr<orvelle::dictation::SpeechInput> input_;
  StallMeter meter_;
};

// Takes a copy because it sorts. An even count averages the middle two: 1, 2, 3 and 10 give 2.5.
// No values give 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Below 10 one decimal is kept, above it none: 1.26 becomes "1.3 ms" and 1003.6 becomes "1004 ms".
std::string ms(double value) {
  char text[32];
  std::snprintf(text, sizeof text, value < 10 ? "%.1f ms" : "%.0f ms", value);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // An argument that is not a number reads as 0 and is raised to one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  Bench bench;
  if (!bench.ready()) {
    std::cerr << "pulseaudio did not start\n";
    return 1;
  }
  // One session first, so that the speech model has loaded (on its own thread) before timing.
  bench.run(Scenario::answering, false);

  utsname machine{};
  uname(&machine);
  std::cout << "Written by `orvelle-sound-server-stall-bench " << rounds
            << "` (bench/SoundServerStallBench.cpp); " << machine.sysname << " " << machine.release
            << ", " << rounds << " alternating rounds per row; medians.\n\n"
            << "| Step | Longest main-loop stall, application | … waiting baseline | Ratio "
               "| Answer, application | … baseline | Page is told |\n"
            << "|---|---|---|---|---|---|---|\n";
  for (Scenario scenario : {Scenario::idle, Scenario::answering, Scenario::hungAtStart,
                            Scenario::hungWhileListening, Scenario::missing}) {
    std::vector<double> stall[2], answer[2];
    std::string ended[2];
    for (int round = 0; round < rounds; ++round) {
      for (int turn = 0; turn < 2; ++turn) {
        // The order flips each round: round 0 runs application then baseline, round 1 baseline
        // then application. Drift in the machine's load then does not fall on one engine alone.
        const int which = (round + turn) % 2;  // 0: the application's engine, 1: the baseline
        const Step step = bench.run(scenario, which == 1);
        stall[which].push_back(step.stallMs);
        answer[which].push_back(step.answerMs);
        // Overwritten each round, so the table shows how the last round ended, while the times are
        // medians over all rounds.
        ended[which] = step.ended;
      }
    }
    const double application = median(stall[0]);
    const double baseline = median(stall[1]);
    char ratio[32];
    // The floor of 0.001 ms avoids a division by zero. A baseline of 1000 ms against 1.25 ms gives
    // "× 800".
    std::snprintf(ratio, sizeof ratio, "× %.0f", baseline / std::max(application, 0.001));
    std::cout << "| " << describe(scenario) << " | " << ms(application) << " | " << ms(baseline)
              << " | " << ratio << " | " << ms(median(answer[0])) << " | " << ms(median(answer[1]))
              << " | " << ended[0] << (ended[0] == ended[1] ? "" : " (baseline: " + ended[1] + ")")
              << " |\n";
  }
  return 0;
}
