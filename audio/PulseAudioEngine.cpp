#include "audio/PulseAudioEngine.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>

namespace orvelle::audio {

using dictation::AudioBuffer;
using dictation::AudioFormat;

namespace {

// How long the main thread waits for any one answer of the server. A local server answers in
// milliseconds and a missing one is refused at once; this only bounds a server that hangs.
constexpr pa_usec_t kAnswerLimit = 1000 * PA_USEC_PER_MSEC;

// What the tap receives, whatever the source's format.
constexpr pa_sample_spec kCaptureSpec = {PA_SAMPLE_S16LE, 16000, 1};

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

}  // namespace

// Everything below marked "loop lock" is read and written only with the threaded loop's lock
// held: by the main thread through LoopLock, or by the loop's own callbacks, which run with it.
struct PulseAudioEngine::State {
  explicit State(MainLoop& mainLoop) : mainLoop(mainLoop) {
    loop = pa_threaded_mainloop_new();
    if (loop != nullptr && pa_threaded_mainloop_start(loop) < 0) {
      pa_threaded_mainloop_free(loop);
      loop = nullptr;
    }
  }

  ~State() {
    if (loop == nullptr) return;
    {
      LoopLock lock(loop);
      endCapture();
      if (context != nullptr) {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
      }
    }
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }

  // Waits on the loop (lock held) until `done` or the answer limit; returns `done()`.
  template <typename Done>
  bool waitUntil(Done done) {
    struct Alarm {
      pa_threaded_mainloop* loop;
      bool expired;
    } alarm{loop, false};
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), kAnswerLimit);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
    pa_time_event* event = api->time_new(
        api, &when,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
          auto* alarm = static_cast<Alarm*>(data);
          alarm->expired = true;
          pa_threaded_mainloop_signal(alarm->loop, 0);
        },
        &alarm);
    while (!done() && !alarm.expired) pa_threaded_mainloop_wait(loop);
    api->time_free(event);
    return done();
  }

  // Waits for an operation whose callback sets `finished`; an operation that gets no answer in
  // time is cancelled, so its callback never runs afterwards.
  bool finish(pa_operation* operation, const bool& finished) {
    if (operation == nullptr) return false;
    waitUntil(
        [&] { return finished || pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
    if (!finished) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return finished;
  }

  // Connects once per engine (loop lock); a server that is missing, refuses or does not answer
  // stays so for this engine.
  bool connect() {
    if (context != nullptr) return pa_context_get_state(context) == PA_CONTEXT_READY;
    if (loop == nullptr || connectFailed) return false;
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Orvelle");
    if (context == nullptr) {
      connectFailed = true;
      return false;
    }
    pa_context_set_state_callback(context, &State::onContextState, this);
    const bool ready = pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
                       waitUntil([this] {
                         const pa_context_state_t state = pa_context_get_state(context);
                         return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
                       }) &&
                       pa_context_get_state(context) == PA_CONTEXT_READY;
    if (!ready) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
      connectFailed = true;
      return false;
    }
    pa_context_set_subscribe_callback(context, &State::onEvent, this);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER |
                                                          PA_SUBSCRIPTION_MASK_SOURCE |
                                                          PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);
    if (pa_operation* operation = pa_context_subscribe(context, mask, nullptr, nullptr)) {
      pa_operation_unref(operation);
    }
    return true;
  }

  // The default source's name, empty when there is none or no answer (loop lock).
  std::string defaultSourceName() {
    struct Reply {
      pa_threaded_mainloop* loop;
      bool finished = false;
      std::string name;
    } reply{loop, false, {}};
    pa_operation* operation = pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* reply = static_cast<Reply*>(data);
          if (info != nullptr && info->default_source_name != nullptr) {
            reply->name = info->default_source_name;
          }
          reply->finished = true;
          pa_threaded_mainloop_signal(reply->loop, 0);
        },
        &reply);
    if (!finish(operation, reply.finished)) return {};
    return reply.name;
  }

  // The sample format of the source `name`, or nothing when it does not exist (loop lock).
  std::optional<pa_sample_spec> sourceSpec(const std::string& name) {
    struct Reply {
      pa_threaded_mainloop* loop;
      bool finished = false;
      std::optional<pa_sample_spec> spec;
    } reply{loop, false, {}};
    pa_operation* operation = pa_context_get_source_info_by_name(
        context, name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          auto* reply = static_cast<Reply*>(data);
          if (eol == 0 && info != nullptr) {
            reply->spec = info->sample_spec;
            return;
          }
          reply->finished = true;
          pa_threaded_mainloop_signal(reply->loop, 0);
        },
        &reply);
    if (!finish(operation, reply.finished)) return std::nullopt;
    return reply.spec;
  }

  // Closes the stream; no tap call and no notification of this capture follows (loop lock).
  void endCapture() {
    capturing = false;
    if (watcher) watcher->active = false;
    watcher.reset();
    if (stream == nullptr) return;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_moved_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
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

  static void onContextState(pa_context* context, void* data) {
    auto* self = static_cast<State*>(data);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) self->configurationChanged();
    pa_threaded_mainloop_signal(self->loop, 0);
  }

  static void onStreamState(pa_stream* stream, void* data) {
    auto* self = static_cast<State*>(data);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) self->configurationChanged();
    pa_threaded_mainloop_signal(self->loop, 0);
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
      if (self->stream != nullptr && index == pa_stream_get_index(self->stream)) {
        self->configurationChanged();
      }
    } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER && type == PA_SUBSCRIPTION_EVENT_CHANGE) {
      // The server changes for many reasons (the default sink, too): only a different default
      // source counts.
      pa_operation* operation = pa_context_get_server_info(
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
          self);
      if (operation != nullptr) pa_operation_unref(operation);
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

  bool start() {
    if (stream != nullptr) return capturing;
    if (!connect()) return false;
    stream = pa_stream_new(context, "Dictation", &kCaptureSpec, nullptr);
    if (stream == nullptr) return false;
    pa_stream_set_state_callback(stream, &State::onStreamState, this);
    pa_stream_set_read_callback(stream, &State::onRead, this);
    pa_stream_set_moved_callback(stream, &State::onMoved, this);
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = static_cast<uint32_t>(-1);
    attributes.prebuf = static_cast<uint32_t>(-1);
    attributes.minreq = static_cast<uint32_t>(-1);
    attributes.fragsize = static_cast<uint32_t>(bufferFrames * pa_frame_size(&kCaptureSpec));
    // No device: the stream records from the default source and follows it when it changes.
    const bool ready =
        pa_stream_connect_record(stream, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY) >= 0 &&
        waitUntil([this] {
          const pa_stream_state_t state = pa_stream_get_state(stream);
          return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        }) &&
        pa_stream_get_state(stream) == PA_STREAM_READY;
    if (!ready) {
      endCapture();
      return false;
    }
    sourceIndex = pa_stream_get_device_index(stream);
    defaultSourceAtStart = defaultSourceName();
    changeSeen = false;
    capturing = true;
    return true;
  }

  MainLoop& mainLoop;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;  // loop lock, like every field below
  bool connectFailed = false;
  pa_stream* stream = nullptr;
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

AudioFormat PulseAudioEngine::inputFormat() {
  if (state_->loop == nullptr) return {};
  LoopLock lock(state_->loop);
  if (!state_->connect()) return {};
  const std::string source = state_->defaultSourceName();
  if (source.empty()) return {};
  const std::optional<pa_sample_spec> spec = state_->sourceSpec(source);
  if (!spec) return {};
  return AudioFormat{static_cast<double>(spec->rate), spec->channels};
}

void PulseAudioEngine::installTap(size_t bufferFrames, const AudioFormat&,
                                  std::function<void(const AudioBuffer&)> tap) {
  if (state_->loop == nullptr) return;
  LoopLock lock(state_->loop);
  if (bufferFrames > 0) state_->bufferFrames = bufferFrames;
  state_->tap = std::move(tap);
}

void PulseAudioEngine::removeTap() {
  if (state_->loop == nullptr) return;
  std::function<void(const AudioBuffer&)> old;
  {
    LoopLock lock(state_->loop);
    old = std::move(state_->tap);
    state_->tap = nullptr;
  }
  // `old` is released here, outside the lock, with whatever it holds.
}

bool PulseAudioEngine::start() {
  if (state_->loop == nullptr) return false;
  LoopLock lock(state_->loop);
  return state_->start();
}

void PulseAudioEngine::stop() {
  if (state_->loop == nullptr) return;
  LoopLock lock(state_->loop);
  state_->endCapture();
}

std::unique_ptr<dictation::Observation> PulseAudioEngine::observeConfigurationChanges(
    std::function<void()> changed) {
  auto watcher = std::make_shared<Watcher>(std::move(changed));
  if (state_->loop != nullptr) {
    LoopLock lock(state_->loop);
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
