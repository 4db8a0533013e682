#include "audio/PulseAudioEngine.h"

#include <glib.h>
#include <pulse/pulseaudio.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>

namespace orvelle::audio {

using dictation::AudioBuffer;
using dictation::AudioFormat;

namespace {

// How long the engine waits for any one answer of the server before it gives up on it. A local
// server answers in milliseconds and a missing one is refused at once; this only bounds a server
// that hangs. Nobody blocks meanwhile: the main thread gets the outcome as a posted answer.
constexpr pa_usec_t kAnswerLimit = 1000 * PA_USEC_PER_MSEC;

// What the tap receives, whatever the source's format.
constexpr pa_sample_spec kCaptureSpec = {PA_SAMPLE_S16LE, 16000, 1};

// Owning handles of libpulse's objects: each releases its object with the call given.
template <typename T, void (*release)(T*)>
struct Release {
  void operator()(T* object) const { release(object); }
};
template <typename T, void (*release)(T*)>
using Owned = std::unique_ptr<T, Release<T, release>>;
using LoopHandle = Owned<pa_threaded_mainloop, pa_threaded_mainloop_free>;
using ContextHandle = Owned<pa_context, pa_context_unref>;
using StreamHandle = Owned<pa_stream, pa_stream_unref>;
using OperationHandle = Owned<pa_operation, pa_operation_unref>;

// A timer event of the loop, freed through the loop's interface that made it.
struct FreeTimeEvent {
  pa_mainloop_api* api = nullptr;
  void operator()(pa_time_event* event) const { api->time_free(event); }
};
using TimeEventHandle = std::unique_ptr<pa_time_event, FreeTimeEvent>;

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Shared between the engine, the registration and the steps posted to the main loop.
struct Watcher {
  explicit Watcher(std::function<void()> changed) : changed(std::move(changed)) {}
  std::function<void()> changed;
  std::atomic<bool> active{true};
};

class PulseObservation final : public dictation::Observation {
 public:
  explicit PulseObservation(std::shared_ptr<Watcher> watcher) : watcher_(std::move(watcher)) {}
  ~PulseObservation() override { watcher_->active = false; }

 private:
  std::shared_ptr<Watcher> watcher_;
};

// One pending answer to the main thread. The engine withdraws it (on the main thread) when it is
// stopped or destroyed; the posted step runs the answer only if it has not been withdrawn.
template <typename Value>
struct Answer {
  explicit Answer(std::function<void(Value)> answer) : answer(std::move(answer)) {}
  std::function<void(Value)> answer;
  std::atomic<bool> active{true};
};

template <typename Value>
void post(MainLoop& mainLoop, std::shared_ptr<Answer<Value>> target, Value value) {
  mainLoop.post([target = std::move(target), value] {
    if (target->active.exchange(false)) target->answer(value);
  });
}

}  // namespace

// Everything below marked "loop lock" is read and written only with the threaded loop's lock
// held: by the main thread through LoopLock, or by the loop's own callbacks, which run with it.
// The main thread holds the lock only to hand over a request or to take things down; it never
// waits there for the server (libpulse queues every request and connects without blocking).
// Each request goes on in the loop's callbacks, step by step, and ends in one answer posted to
// the main loop.
struct PulseAudioEngine::State {
  explicit State(MainLoop& mainLoop) : mainLoop(mainLoop), loop(pa_threaded_mainloop_new()) {
    if (loop != nullptr && pa_threaded_mainloop_start(loop.get()) < 0) loop.reset();
  }

  // Everything of the server is let go of with the lock held; the loop itself goes last, with
  // the members.
  ~State() {
    if (loop == nullptr) return;
    {
      LoopLock lock(loop.get());
      withdraw();
      endCapture();
      dropContext();
    }
    // The loop's thread is in poll or in one of the short callbacks above; it ends at once.
    pa_threaded_mainloop_stop(loop.get());
  }

  // --- the answer limit (loop lock) ---

  void armDeadline() {
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), kAnswerLimit);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop.get());
    if (deadline != nullptr) {
      api->time_restart(deadline.get(), &when);
    } else {
      deadline =
          TimeEventHandle(api->time_new(api, &when, &State::onDeadline, this), FreeTimeEvent{api});
    }
  }

  void disarmDeadline() { deadline.reset(); }

  // Forgets the query under way; its callback never runs afterwards.
  void dropOperation() {
    if (operation == nullptr) return;
    pa_operation_cancel(operation.get());
    operation.reset();
  }

  // The query whose last callback runs now: let go of it, without cancelling what is running.
  void releaseOperation() { operation.reset(); }

  void takeOperation(pa_operation* next) {
    dropOperation();
    operation.reset(next);
  }

  // Withdraws both pending answers; only the main thread calls this (loop lock).
  void withdraw() {
    if (formatAnswer) formatAnswer->active = false;
    formatAnswer.reset();
    if (startAnswer) startAnswer->active = false;
    startAnswer.reset();
    dropOperation();
    disarmDeadline();
  }

  // --- the connection (loop lock) ---

  // Starts connecting once per engine; false when that is impossible. A server that is
  // missing, refuses or does not answer in time stays so for this engine.
  bool connect() {
    if (loop == nullptr || connectFailed) return false;
    if (context != nullptr) return true;
    context.reset(pa_context_new(pa_threaded_mainloop_get_api(loop.get()), "Orvelle"));
    if (context == nullptr) {
      connectFailed = true;
      return false;
    }
    pa_context_set_state_callback(context.get(), &State::onContextState, this);
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      dropContext();
      return false;
    }
    return true;
  }

  void dropContext() {
    if (context == nullptr) return;
    pa_context_set_state_callback(context.get(), nullptr, nullptr);
    pa_context_set_subscribe_callback(context.get(), nullptr, nullptr);
    pa_context_disconnect(context.get());
    context.reset();
    connectFailed = true;
  }

  bool ready() const {
    return context != nullptr && pa_context_get_state(context.get()) == PA_CONTEXT_READY;
  }

  static void onContextState(pa_context* context, void* data) {
    auto* self = static_cast<State*>(data);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
      pa_context_set_subscribe_callback(context, &State::onEvent, self);
      const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER |
                                                            PA_SUBSCRIPTION_MASK_SOURCE |
                                                            PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);
      // Nothing waits for the subscription's answer: its operation is let go of at once.
      const OperationHandle subscription(pa_context_subscribe(context, mask, nullptr, nullptr));
      if (self->formatAnswer) self->askDefaultSource();
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
      // The context is taken down with the engine; it is not used again.
      self->connectFailed = true;
      self->configurationChanged();
      self->failPending();
    }
  }

  // The server did not answer in time, or the connection failed: whatever was asked gets its
  // answer of failure (loop lock).
  void failPending() {
    dropOperation();
    disarmDeadline();
    if (formatAnswer) finishFormat(AudioFormat{});
    if (startAnswer) {
      endCapture();
      finishStart(false);
    }
  }

  // The event is the deadline's own: it is freed through its handle.
  static void onDeadline(pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
    auto* self = static_cast<State*>(data);
    self->deadline.reset();
    g_debug("the sound server did not answer within %u ms",
            static_cast<unsigned>(kAnswerLimit / PA_USEC_PER_MSEC));
    // A connection that never became ready is given up for this engine.
    if (!self->ready()) self->dropContext();
    self->failPending();
  }

  // --- reading the input format (loop lock) ---

  void readInputFormat(std::shared_ptr<Answer<AudioFormat>> answer) {
    if (formatAnswer) formatAnswer->active = false;
    formatAnswer = std::move(answer);
    if (!connect()) {
      finishFormat(AudioFormat{});
      return;
    }
    armDeadline();
    if (ready()) askDefaultSource();
    // Otherwise the context's state callback asks once it is ready.
  }

  void askDefaultSource() {
    armDeadline();
    takeOperation(pa_context_get_server_info(
        context.get(),
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* self = static_cast<State*>(data);
          self->releaseOperation();
          const std::string name = info != nullptr && info->default_source_name != nullptr
                                       ? info->default_source_name
                                       : "";
          if (name.empty()) {
            self->finishFormat(AudioFormat{});
          } else {
            self->askSourceFormat(name);
          }
        },
        this));
    if (operation == nullptr) finishFormat(AudioFormat{});
  }

  void askSourceFormat(const std::string& name) {
    armDeadline();
    foundSpec.reset();
    takeOperation(pa_context_get_source_info_by_name(
        context.get(), name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          auto* self = static_cast<State*>(data);
          if (eol == 0 && info != nullptr) {
            self->foundSpec = info->sample_spec;
            return;
          }
          self->releaseOperation();
          const std::optional<pa_sample_spec> spec = self->foundSpec;
          self->finishFormat(spec ? AudioFormat{static_cast<double>(spec->rate), spec->channels}
                                  : AudioFormat{});
        },
        this));
    if (operation == nullptr) finishFormat(AudioFormat{});
  }

  void finishFormat(AudioFormat format) {
    std::shared_ptr<Answer<AudioFormat>> answer = std::move(formatAnswer);
    formatAnswer.reset();
    dropOperation();
    if (!startAnswer) disarmDeadline();
    if (answer) post(mainLoop, std::move(answer), format);
  }

  // --- starting and ending capture (loop lock) ---

  void start(std::shared_ptr<Answer<bool>> answer) {
    if (startAnswer) startAnswer->active = false;
    startAnswer = std::move(answer);
    if (stream != nullptr || !ready()) {
      finishStart(capturing);
      return;
    }
    stream.reset(pa_stream_new(context.get(), "Dictation", &kCaptureSpec, nullptr));
    if (stream == nullptr) {
      finishStart(false);
      return;
    }
    pa_stream_set_state_callback(stream.get(), &State::onStreamState, this);
    pa_stream_set_read_callback(stream.get(), &State::onRead, this);
    pa_stream_set_moved_callback(stream.get(), &State::onMoved, this);
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = static_cast<uint32_t>(-1);
    attributes.prebuf = static_cast<uint32_t>(-1);
    attributes.minreq = static_cast<uint32_t>(-1);
    attributes.fragsize = static_cast<uint32_t>(bufferFrames * pa_frame_size(&kCaptureSpec));
    // No device: the stream records from the default source and follows it when it changes.
    if (pa_stream_connect_record(stream.get(), nullptr, &attributes, PA_STREAM_ADJUST_LATENCY) <
        0) {
      endCapture();
      finishStart(false);
      return;
    }
    armDeadline();
    // The stream's state callback goes on once it is ready.
  }

  static void onStreamState(pa_stream* stream, void* data) {
    auto* self = static_cast<State*>(data);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY && self->startAnswer && self->operation == nullptr) {
      self->sourceIndex = pa_stream_get_device_index(stream);
      self->askDefaultSourceAtStart();
    } else if (!PA_STREAM_IS_GOOD(state)) {
      if (self->startAnswer) {
        self->failPending();
      } else {
        self->configurationChanged();
      }
    }
  }

  // The default source when capture begins, against which later server changes are compared.
  void askDefaultSourceAtStart() {
    armDeadline();
    takeOperation(pa_context_get_server_info(
        context.get(),
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* self = static_cast<State*>(data);
          self->releaseOperation();
          if (info == nullptr) {
            self->failPending();
            return;
          }
          self->defaultSourceAtStart =
              info->default_source_name != nullptr ? info->default_source_name : "";
          self->changeSeen = false;
          self->capturing = true;
          self->finishStart(true);
        },
        this));
    if (operation == nullptr) failPending();
  }

  void finishStart(bool started) {
    std::shared_ptr<Answer<bool>> answer = std::move(startAnswer);
    startAnswer.reset();
    dropOperation();
    if (!formatAnswer) disarmDeadline();
    if (answer) post(mainLoop, std::move(answer), started);
  }

  // Closes the stream; no tap call and no notification of this capture follows (loop lock).
  void endCapture() {
    capturing = false;
    if (watcher) watcher->active = false;
    watcher.reset();
    if (stream == nullptr) return;
    pa_stream_set_state_callback(stream.get(), nullptr, nullptr);
    pa_stream_set_read_callback(stream.get(), nullptr, nullptr);
    pa_stream_set_moved_callback(stream.get(), nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream.get()))) pa_stream_disconnect(stream.get());
    stream.reset();
  }

  // A change of the input while capturing: one notification per capture, on the main loop
  // (loop lock).
  void configurationChanged() {
    if (!capturing || changeSeen) return;
    changeSeen = true;
    if (watcher) deliver(watcher);
  }

  void deliver(const std::shared_ptr<Watcher>& target) {
    mainLoop.post([target] {
      if (target->active.exchange(false)) target->changed();
    });
  }

  static void onMoved(pa_stream* stream, void* data) {
    auto* self = static_cast<State*>(data);
    self->sourceIndex = pa_stream_get_device_index(stream);
    self->configurationChanged();
  }

  static void onEvent(pa_context* context, pa_subscription_event_type_t event, uint32_t index,
                      void* data) {
    auto* self = static_cast<State*>(data);
    if (!self->capturing) return;
    const int facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const int type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && type == PA_SUBSCRIPTION_EVENT_REMOVE) {
      if (index == self->sourceIndex) self->configurationChanged();
    } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT &&
               type == PA_SUBSCRIPTION_EVENT_REMOVE) {
      if (self->stream != nullptr && index == pa_stream_get_index(self->stream.get())) {
        self->configurationChanged();
      }
    } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER && type == PA_SUBSCRIPTION_EVENT_CHANGE) {
      // The server changes for many reasons (the default sink, too): only a different default
      // source counts.
      // Nothing is cancelled or waited for: the operation is let go of at once.
      const OperationHandle query(pa_context_get_server_info(
          context,
          [](pa_context*, const pa_server_info* info, void* data) {
            auto* self = static_cast<State*>(data);
            const std::string now = info != nullptr && info->default_source_name != nullptr
                                        ? info->default_source_name
                                        : "";
            if (info != nullptr && now != self->defaultSourceAtStart) {
              self->configurationChanged();
            }
          },
          self));
    }
  }

  static void onRead(pa_stream* stream, size_t, void* data) {
    auto* self = static_cast<State*>(data);
    const void* bytes = nullptr;
    size_t length = 0;
    while (pa_stream_readable_size(stream) > 0) {
      if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0) return;
      // A hole (no data for a stretch) has no bytes; it is dropped like the rest.
      if (bytes != nullptr && self->tap) {
        self->tap(AudioBuffer{static_cast<const int16_t*>(bytes), length / sizeof(int16_t)});
      }
      pa_stream_drop(stream);
    }
  }

  MainLoop& mainLoop;
  LoopHandle loop;        // declared first of the handles: it goes last
  ContextHandle context;  // loop lock, like every field below
  bool connectFailed = false;
  OperationHandle operation;  // the query under way for a pending answer
  TimeEventHandle deadline;   // the answer limit of that answer
  std::shared_ptr<Answer<AudioFormat>> formatAnswer;
  std::optional<pa_sample_spec> foundSpec;
  std::shared_ptr<Answer<bool>> startAnswer;
  StreamHandle stream;
  size_t bufferFrames = 1024;
  std::function<void(const AudioBuffer&)> tap;
  bool capturing = false;
  bool changeSeen = false;
  std::string defaultSourceAtStart;
  uint32_t sourceIndex = PA_INVALID_INDEX;
  std::shared_ptr<Watcher> watcher;
};

std::unique_ptr<dictation::AudioEngine> PulseAudioEngineFactory::makeEngine() {
  return std::make_unique<PulseAudioEngine>(mainLoop_);
}

PulseAudioEngine::PulseAudioEngine(MainLoop& mainLoop)
    : state_(std::make_unique<State>(mainLoop)) {}

PulseAudioEngine::~PulseAudioEngine() = default;

void PulseAudioEngine::readInputFormat(std::function<void(AudioFormat)> answer) {
  auto pending = std::make_shared<Answer<AudioFormat>>(std::move(answer));
  if (state_->loop == nullptr) {
    post(state_->mainLoop, std::move(pending), AudioFormat{});
    return;
  }
  LoopLock lock(state_->loop.get());
  state_->readInputFormat(std::move(pending));
}

void PulseAudioEngine::installTap(size_t bufferFrames, const AudioFormat&,
                                  std::function<void(const AudioBuffer&)> tap) {
  if (state_->loop == nullptr) return;
  LoopLock lock(state_->loop.get());
  if (bufferFrames > 0) state_->bufferFrames = bufferFrames;
  state_->tap = std::move(tap);
}

void PulseAudioEngine::removeTap() {
  if (state_->loop == nullptr) return;
  std::function<void(const AudioBuffer&)> old;
  {
    LoopLock lock(state_->loop.get());
    old = std::move(state_->tap);
    state_->tap = nullptr;
  }
  // `old` is released here, outside the lock, with whatever it holds.
}

void PulseAudioEngine::start(std::function<void(bool)> started) {
  auto pending = std::make_shared<Answer<bool>>(std::move(started));
  if (state_->loop == nullptr) {
    post(state_->mainLoop, std::move(pending), false);
    return;
  }
  LoopLock lock(state_->loop.get());
  state_->start(std::move(pending));
}

void PulseAudioEngine::stop() {
  if (state_->loop == nullptr) return;
  LoopLock lock(state_->loop.get());
  if (state_->startAnswer) {
    state_->startAnswer->active = false;
    state_->startAnswer.reset();
    state_->dropOperation();
    if (!state_->formatAnswer) state_->disarmDeadline();
  }
  state_->endCapture();
}

std::unique_ptr<dictation::Observation> PulseAudioEngine::observeConfigurationChanges(
    std::function<void()> changed) {
  auto watcher = std::make_shared<Watcher>(std::move(changed));
  if (state_->loop != nullptr) {
    LoopLock lock(state_->loop.get());
    if (state_->capturing) {
      if (state_->watcher) state_->watcher->active = false;
      state_->watcher = watcher;
      // A change between the start and this registration is not lost.
      if (state_->changeSeen) state_->deliver(watcher);
    }
  }
  return std::make_unique<PulseObservation>(watcher);
}

}  // namespace orvelle::audio
