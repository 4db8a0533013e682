#include "speech/SphinxRecognizer.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "speech/SphinxDecoder.h"

namespace orvelle::speech {

using dictation::AudioBuffer;
using dictation::RecognitionRequest;
using dictation::RecognitionResult;
using dictation::RecognitionTask;

namespace {

// What the audio thread, the recognition thread and the task share of one request.
struct Queue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::vector<int16_t>> chunks;
  bool ended = false;
  bool cancelled = false;
  bool reportPartial = true;

  void cancel() {
    std::lock_guard lock(mutex);
    cancelled = true;
    wake.notify_all();
  }
};

// The audio of one recognition: 16 kHz mono samples, appended on the audio thread and taken by
// the recognition thread.
class SphinxRequest final : public RecognitionRequest {
 public:
  SphinxRequest() : queue_(std::make_shared<Queue>()) {}
  ~SphinxRequest() override;
  void setRequiresOnDeviceRecognition(bool) override {}  // always on the device
  void setShouldReportPartialResults(bool report) override;
  void append(const AudioBuffer& buffer) override;
  void endAudio() override;

  const std::shared_ptr<Queue>& queue() const { return queue_; }

 private:
  std::shared_ptr<Queue> queue_;
};

// Nobody can append any more once the request is gone: that is the end of the audio, so a
// task never waits for audio that cannot come.
SphinxRequest::~SphinxRequest() { endAudio(); }

void SphinxRequest::setShouldReportPartialResults(bool report) {
  std::lock_guard lock(queue_->mutex);
  queue_->reportPartial = report;
}

void SphinxRequest::append(const AudioBuffer& buffer) {
  if (buffer.samples == nullptr || buffer.frameCount == 0) return;
  std::lock_guard lock(queue_->mutex);
  if (queue_->ended || queue_->cancelled) return;
  queue_->chunks.emplace_back(buffer.samples, buffer.samples + buffer.frameCount);
  queue_->wake.notify_all();
}

void SphinxRequest::endAudio() {
  std::lock_guard lock(queue_->mutex);
  queue_->ended = true;
  queue_->wake.notify_all();
}

struct Job {
  std::shared_ptr<Queue> queue;
  std::function<void(RecognitionResult)> handler;
};

class SphinxTask final : public RecognitionTask {
 public:
  explicit SphinxTask(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  void cancel() override { queue_->cancel(); }

 private:
  std::shared_ptr<Queue> queue_;
};

}  // namespace

// The recognition thread holds the worker, and with it everything it reads or writes, for as
// long as it runs.
class SphinxRecognizer::Worker : public std::enable_shared_from_this<Worker> {
 public:
  explicit Worker(SphinxModel model) : model_(std::move(model)) {}

  // Ends the recognition thread. Between tasks and while it decodes, each step of the thread is
  // short and it is waited for. Loading the model may never end (a model file on a mount that
  // does not answer blocks in open): then nobody waits; the thread ends on its own, without
  // running any task, should the load ever return, or with the process.
  void shutdown() {
    bool loading = false;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      if (current_) current_->cancel();
      wake_.notify_all();
      loading = load_ == Load::loading;
    }
    if (!thread_.joinable()) return;
    if (loading) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  bool failedToLoad() {
    std::lock_guard lock(mutex_);
    return load_ == Load::failed;
  }

  bool load() {
    std::unique_lock lock(mutex_);
    startLocked();
    wake_.wait(lock, [this] { return load_ != Load::loading; });
    return load_ == Load::loaded;
  }

  void submit(Job job) {
    std::lock_guard lock(mutex_);
    startLocked();
    jobs_.push_back(std::move(job));
    wake_.notify_all();
  }

 private:
  // The thread, and with it the loading of the model, starts with the first task.
  void startLocked() {
    if (!thread_.joinable() && !stopping_) {
      thread_ = std::thread([self = shared_from_this()] { self->run(); });
    }
  }

  enum class Load { loading, loaded, failed };

  void run() {
    std::unique_ptr<SphinxDecoder> decoder =
        model_.isInstalled() ? SphinxDecoder::load(model_) : nullptr;
    {
      std::lock_guard lock(mutex_);
      load_ = decoder != nullptr ? Load::loaded : Load::failed;
      wake_.notify_all();
    }
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) break;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        current_ = job.queue;
      }
      if (decoder != nullptr) {
        recognize(*decoder, job);
      } else if (!isCancelled(*job.queue)) {
        job.handler(RecognitionResult{std::nullopt, false, true});
      }
      std::lock_guard lock(mutex_);
      current_.reset();
    }
  }

  static bool isCancelled(Queue& queue) {
    std::lock_guard lock(queue.mutex);
    return queue.cancelled;
  }

  // One utterance: decode the queued audio as it arrives, report each new hypothesis, and the
  // final one after the end of audio. A cancelled task reports nothing more.
  static void recognize(SphinxDecoder& decoder, Job& job) {
    Queue& queue = *job.queue;
    if (isCancelled(queue)) return;
    if (!decoder.startUtterance()) {
      job.handler(RecognitionResult{std::nullopt, false, true});
      return;
    }
    std::string last;
    for (;;) {
      std::deque<std::vector<int16_t>> batch;
      bool ended = false;
      bool reportPartial = true;
      {
        std::unique_lock lock(queue.mutex);
        queue.wake.wait(lock,
                        [&] { return queue.cancelled || queue.ended || !queue.chunks.empty(); });
        if (queue.cancelled) break;
        batch.swap(queue.chunks);
        ended = queue.ended;
        reportPartial = queue.reportPartial;
      }
      bool failed = false;
      for (const std::vector<int16_t>& chunk : batch) {
        if (!decoder.process(chunk.data(), chunk.size())) failed = true;
      }
      {
        std::lock_guard lock(queue.mutex);
        if (queue.cancelled) break;
      }
      if (failed) {
        decoder.endUtterance();
        job.handler(RecognitionResult{std::nullopt, false, true});
        return;
      }
      if (ended) {
        if (!decoder.endUtterance()) {
          job.handler(RecognitionResult{std::nullopt, false, true});
        } else {
          job.handler(RecognitionResult{decoder.hypothesis().value_or(last), true, false});
        }
        return;
      }
      if (reportPartial && !batch.empty()) {
        const std::optional<std::string> hypothesis = decoder.hypothesis();
        if (hypothesis && !hypothesis->empty() && *hypothesis != last) {
          last = *hypothesis;
          job.handler(RecognitionResult{last, false, false});
        }
      }
    }
    decoder.endUtterance();  // cancelled: leave the decoder ready for the next utterance
  }

  const SphinxModel model_;
  std::mutex mutex_;
  std::condition_variable wake_;
  Load load_ = Load::loading;
  std::deque<Job> jobs_;
  std::shared_ptr<Queue> current_;
  bool stopping_ = false;
  std::thread thread_;
};

SphinxRecognizer::SphinxRecognizer(SphinxModel model)
    : model_(std::move(model)), worker_(std::make_shared<Worker>(model_)) {}

SphinxRecognizer::~SphinxRecognizer() { worker_->shutdown(); }

bool SphinxRecognizer::isAvailable() { return model_.isInstalled() && !worker_->failedToLoad(); }

bool SphinxRecognizer::load() { return worker_->load(); }

std::shared_ptr<RecognitionRequest> SphinxRecognizer::makeRequest() {
  return std::make_shared<SphinxRequest>();
}

std::unique_ptr<RecognitionTask> SphinxRecognizer::recognitionTask(
    std::shared_ptr<RecognitionRequest> request, std::function<void(RecognitionResult)> handler) {
  auto ours = std::dynamic_pointer_cast<SphinxRequest>(request);
  if (!ours) {
    // Not a request of this recognizer: nothing can be recognised from it.
    handler(RecognitionResult{std::nullopt, false, true});
    return std::make_unique<SphinxTask>(std::make_shared<Queue>());
  }
  worker_->submit(Job{ours->queue(), std::move(handler)});
  return std::make_unique<SphinxTask>(ours->queue());
}

}  // namespace orvelle::speech
