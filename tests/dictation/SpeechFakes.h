// Fakes of everything the dictation controller uses from the platform. Nothing runs by itself:
// the test drains the main queue, fires timers and calls the platform callbacks by hand.
//
// Each fake keeps a record that outlives the object the controller owns, so a test can see
// what happened to an engine, a request, a task or a timer after the controller let go of it.
// Every record carries the `generation` the world had when it was made; tests that run
// several sessions bump it so that they can tell which session a callback belongs to.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/MainLoop.h"
#include "desktop/SpeechPlatform.h"

namespace orvelle::dictation::fakes {

struct Generation {
  int value = 0;
};

// --- main queue and timers ---

struct TimerRecord {
  double seconds = 0;
  std::function<void()> fire;
  bool invalidated = false;
  bool fired = false;
  bool released = false;  // the controller let go of its timer object
  int generation = 0;
  bool pending() const { return !invalidated && !fired; }
};

class FakeMainLoop final : public MainLoop {
 public:
  explicit FakeMainLoop(const Generation& generation) : generation_(generation) {}

  struct Posted {
    std::function<void()> step;
    int tag = 0;  // the tag set while the poster ran (see `postingTag`)
  };

  // Set by a test around a platform callback, so that it knows where a posted step came from.
  std::atomic<int> postingTag{0};

  void post(std::function<void()> step) override {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(Posted{std::move(step), postingTag.load()});
  }

  std::unique_ptr<Timer> scheduleTimer(double seconds, std::function<void()> fire) override {
    auto record = std::make_shared<TimerRecord>();
    record->seconds = seconds;
    record->fire = std::move(fire);
    record->generation = generation_.value;
    timers.push_back(record);
    return std::make_unique<FakeTimer>(record);
  }

  size_t queued() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }

  // Takes the front step out of the queue (nothing when empty), without running it.
  std::optional<Posted> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    Posted posted = std::move(queue_.front());
    queue_.pop_front();
    return posted;
  }

  // Runs posted steps, including those they post, until the queue is empty.
  void drain() {
    while (std::optional<Posted> posted = take()) posted->step();
  }

  // Fires a timer the way the main loop would: only if it is still pending.
  static bool fire(TimerRecord& timer) {
    if (!timer.pending()) return false;
    timer.fired = true;
    std::function<void()> fire = std::move(timer.fire);
    fire();
    return true;
  }

  // Runs a timer's block even though it was invalidated: a block that had already been
  // dispatched when the invalidation came.
  static void fireLate(TimerRecord& timer) {
    timer.fired = true;
    std::function<void()> fire = std::move(timer.fire);
    if (fire) fire();
  }

  int pendingTimers() const {
    int count = 0;
    for (const auto& timer : timers) count += timer->pending() ? 1 : 0;
    return count;
  }

  std::shared_ptr<TimerRecord> pendingTimer() const {
    for (const auto& timer : timers)
      if (timer->pending()) return timer;
    return nullptr;
  }

  std::vector<std::shared_ptr<TimerRecord>> timers;

 private:
  class FakeTimer final : public Timer {
   public:
    explicit FakeTimer(std::shared_ptr<TimerRecord> record) : record_(std::move(record)) {}
    ~FakeTimer() override { record_->released = true; }
    // Dropping the timer does not invalidate it: the controller must do that itself.
    void invalidate() override { record_->invalidated = true; }

   private:
    std::shared_ptr<TimerRecord> record_;
  };

  const Generation& generation_;
  std::mutex mutex_;
  std::deque<Posted> queue_;
};

// --- permissions ---

struct SpeechPrompt {
  std::function<void(SpeechAuthorization)> answer;
  int generation = 0;
  bool answered = false;
};

struct MicrophonePrompt {
  std::function<void(bool)> answer;
  int generation = 0;
  bool answered = false;
};

class FakePermissions final : public Permissions {
 public:
  explicit FakePermissions(const Generation& generation) : generation_(generation) {}

  SpeechAuthorization speechStatus = SpeechAuthorization::authorized;
  MicrophoneAuthorization microphoneStatus = MicrophoneAuthorization::authorized;
  std::vector<std::shared_ptr<SpeechPrompt>> speechPrompts;
  std::vector<std::shared_ptr<MicrophonePrompt>> microphonePrompts;

  SpeechAuthorization speechAuthorizationStatus() override { return speechStatus; }
  MicrophoneAuthorization microphoneAuthorizationStatus() override { return microphoneStatus; }
  void requestSpeechAuthorization(std::function<void(SpeechAuthorization)> answer) override {
    speechPrompts.push_back(
        std::make_shared<SpeechPrompt>(SpeechPrompt{std::move(answer), generation_.value}));
  }
  void requestMicrophoneAccess(std::function<void(bool)> answer) override {
    microphonePrompts.push_back(
        std::make_shared<MicrophonePrompt>(MicrophonePrompt{std::move(answer), generation_.value}));
  }

 private:
  const Generation& generation_;
};

// --- recognition ---

struct RequestRecord {
  bool requiresOnDevice = false;
  bool reportsPartial = false;
  std::atomic<size_t> appendedFrames{0};
  int endAudioCalls = 0;
  bool destroyed = false;
};

class FakeRequest final : public RecognitionRequest {
 public:
  explicit FakeRequest(std::shared_ptr<RequestRecord> record) : record_(std::move(record)) {}
  ~FakeRequest() override { record_->destroyed = true; }
  void setRequiresOnDeviceRecognition(bool value) override { record_->requiresOnDevice = value; }
  void setShouldReportPartialResults(bool value) override { record_->reportsPartial = value; }
  void append(const AudioBuffer& buffer) override { record_->appendedFrames += buffer.frameCount; }
  void endAudio() override { ++record_->endAudioCalls; }

 private:
  std::shared_ptr<RequestRecord> record_;
};

struct TaskRecord {
  std::function<void(RecognitionResult)> handler;
  std::shared_ptr<RequestRecord> requestRecord;
  bool cancelled = false;
  bool destroyed = false;
  int generation = 0;
};

class FakeRecognizer final : public SpeechRecognizer {
 public:
  explicit FakeRecognizer(const Generation& generation) : generation_(generation) {}

  bool available = true;
  bool onDevice = true;
  std::vector<std::shared_ptr<RequestRecord>> requests;
  std::vector<std::shared_ptr<TaskRecord>> tasks;

  bool isAvailable() override { return available; }
  bool supportsOnDeviceRecognition() override { return onDevice; }
  std::shared_ptr<RecognitionRequest> makeRequest() override {
    requests.push_back(std::make_shared<RequestRecord>());
    return std::make_shared<FakeRequest>(requests.back());
  }
  std::unique_ptr<RecognitionTask> recognitionTask(
      std::shared_ptr<RecognitionRequest> request,
      std::function<void(RecognitionResult)> handler) override {
    auto record = std::make_shared<TaskRecord>();
    record->handler = std::move(handler);
    record->requestRecord = requests.empty() ? nullptr : requests.back();
    record->generation = generation_.value;
    tasks.push_back(record);
    return std::make_unique<FakeTask>(record, std::move(request));
  }

 private:
  class FakeTask final : public RecognitionTask {
   public:
    // A running task holds its request, as a recognizer's does.
    FakeTask(std::shared_ptr<TaskRecord> record, std::shared_ptr<RecognitionRequest> request)
        : record_(std::move(record)), request_(std::move(request)) {}
    ~FakeTask() override { record_->destroyed = true; }
    void cancel() override { record_->cancelled = true; }

   private:
    std::shared_ptr<TaskRecord> record_;
    std::shared_ptr<RecognitionRequest> request_;
  };

  const Generation& generation_;
};

class FakeRecognizerFactory final : public SpeechRecognizerFactory {
 public:
  explicit FakeRecognizerFactory(std::shared_ptr<FakeRecognizer> recognizer)
      : recognizer_(std::move(recognizer)) {}

  bool supported = true;  // whether a recognizer exists for the current speech language
  int made = 0;

  std::shared_ptr<SpeechRecognizer> makeRecognizer() override {
    ++made;
    return supported ? recognizer_ : nullptr;
  }

 private:
  std::shared_ptr<FakeRecognizer> recognizer_;
};

// --- audio ---

struct ObservationRecord {
  std::function<void()> changed;
  bool removed = false;
  int generation = 0;
};

struct EngineRecord {
  AudioFormat format;
  bool startSucceeds = true;
  bool tapInstalled = false;
  size_t tapFrames = 0;
  AudioFormat tapFormat;
  std::function<void(const AudioBuffer&)> tap;
  bool tapRemoved = false;
  bool prepared = false;
  bool startCalled = false;
  bool preparedBeforeStart = false;
  bool stopped = false;
  bool destroyed = false;
  int generation = 0;
  std::vector<std::shared_ptr<ObservationRecord>> observations;
};

class FakeAudioEngine final : public AudioEngine {
 public:
  FakeAudioEngine(std::shared_ptr<EngineRecord> record, FakeMainLoop& mainLoop)
      : record_(std::move(record)), mainLoop_(mainLoop) {}
  ~FakeAudioEngine() override {
    record_->destroyed = true;
    record_->tap = nullptr;  // an engine takes its tap with it
  }

  // Answers come through the main queue, as from a sound server, and never to an engine that
  // has gone (or, for the start, been stopped).
  void readInputFormat(std::function<void(AudioFormat)> answer) override {
    postTagged([record = record_, answer = std::move(answer)] {
      if (!record->destroyed) answer(record->format);
    });
  }
  void installTap(size_t bufferFrames, const AudioFormat& format,
                  std::function<void(const AudioBuffer&)> tap) override {
    record_->tapInstalled = true;
    record_->tapFrames = bufferFrames;
    record_->tapFormat = format;
    record_->tap = std::move(tap);
  }
  void removeTap() override {
    record_->tapRemoved = true;
    record_->tap = nullptr;
  }
  void prepare() override { record_->prepared = true; }
  void start(std::function<void(bool)> started) override {
    record_->startCalled = true;
    record_->preparedBeforeStart = record_->prepared;
    postTagged([record = record_, started = std::move(started)] {
      if (!record->destroyed && !record->stopped) started(record->startSucceeds);
    });
  }
  void stop() override { record_->stopped = true; }
  std::unique_ptr<Observation> observeConfigurationChanges(std::function<void()> changed) override {
    auto observation = std::make_shared<ObservationRecord>();
    observation->changed = std::move(changed);
    observation->generation = record_->generation;
    record_->observations.push_back(observation);
    return std::make_unique<FakeObservation>(observation);
  }

 private:
  // Posts with the engine's generation as the tag: the answer belongs to its session.
  void postTagged(std::function<void()> step) {
    const int tag = mainLoop_.postingTag.exchange(record_->generation);
    mainLoop_.post(std::move(step));
    mainLoop_.postingTag = tag;
  }

  class FakeObservation final : public Observation {
   public:
    explicit FakeObservation(std::shared_ptr<ObservationRecord> record)
        : record_(std::move(record)) {}
    ~FakeObservation() override { record_->removed = true; }

   private:
    std::shared_ptr<ObservationRecord> record_;
  };

  std::shared_ptr<EngineRecord> record_;
  FakeMainLoop& mainLoop_;
};

class FakeAudioEngineFactory final : public AudioEngineFactory {
 public:
  FakeAudioEngineFactory(const Generation& generation, FakeMainLoop& mainLoop)
      : generation_(generation), mainLoop_(mainLoop) {}

  // What the next engine reports and does.
  AudioFormat format{16000, 1};
  bool startSucceeds = true;
  std::vector<std::shared_ptr<EngineRecord>> engines;

  std::unique_ptr<AudioEngine> makeEngine() override {
    auto record = std::make_shared<EngineRecord>();
    record->format = format;
    record->startSucceeds = startSucceeds;
    record->generation = generation_.value;
    engines.push_back(record);
    return std::make_unique<FakeAudioEngine>(record, mainLoop_);
  }

  std::shared_ptr<EngineRecord> last() const { return engines.empty() ? nullptr : engines.back(); }

 private:
  const Generation& generation_;
  FakeMainLoop& mainLoop_;
};

// What the controller holds of the platform at a moment, from the records: an engine, a
// request, a task or a timer it has not let go of, an observation it has not ended.
struct Held {
  bool audio = false;
  bool request = false;
  bool task = false;
  bool timer = false;
  bool observer = false;
  bool operator==(const Held&) const = default;
};

// All of the above, wired into one SpeechPlatform.
struct FakeSpeechWorld {
  Generation generation;
  FakeMainLoop mainLoop{generation};
  FakePermissions permissions{generation};
  std::shared_ptr<FakeRecognizer> recognizer = std::make_shared<FakeRecognizer>(generation);
  FakeRecognizerFactory recognizers{recognizer};
  FakeAudioEngineFactory audioEngines{generation, mainLoop};

  SpeechPlatform platform() {
    return SpeechPlatform{&permissions, &recognizers, &audioEngines, &mainLoop};
  }

  Held held() const {
    Held held;
    for (const auto& engine : audioEngines.engines) {
      held.audio = held.audio || !engine->destroyed;
      for (const auto& observation : engine->observations)
        held.observer = held.observer || !observation->removed;
    }
    for (const auto& request : recognizer->requests)
      held.request = held.request || !request->destroyed;
    for (const auto& task : recognizer->tasks) held.task = held.task || !task->destroyed;
    for (const auto& timer : mainLoop.timers) held.timer = held.timer || !timer->released;
    return held;
  }

  std::shared_ptr<TaskRecord> lastTask() const {
    return recognizer->tasks.empty() ? nullptr : recognizer->tasks.back();
  }

  // The platform calling a task's result handler (on its own thread in real life; it only
  // posts, so calling it here is the same).
  void deliver(TaskRecord& task, std::optional<std::string> transcript, bool isFinal, bool failed) {
    mainLoop.postingTag = task.generation;
    task.handler(RecognitionResult{std::move(transcript), isFinal, failed});
    mainLoop.postingTag = 0;
  }
};

}  // namespace orvelle::dictation::fakes
