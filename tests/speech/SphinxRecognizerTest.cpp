// The recognizer with Debian's real en-us model, fed real recordings from Debian's test data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "speech/SphinxRecognizer.h"
#include "tests/speech/TestRecordings.h"

namespace orvelle::speech {
namespace {

using dictation::AudioBuffer;
using dictation::RecognitionResult;

using testdata::kTestData;
using testdata::readRaw;

// Collects the handler's calls, which come on the recognition thread.
class Results {
 public:
  std::function<void(RecognitionResult)> handler() {
    return [this](RecognitionResult result) {
      std::lock_guard lock(mutex_);
      results_.push_back(std::move(result));
      changed_.notify_all();
    };
  }
  // Waits for a final or failed result (the bound only keeps a broken build from hanging).
  std::vector<RecognitionResult> untilLast() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [this] {
      return !results_.empty() && (results_.back().isFinal || results_.back().failed);
    });
    return results_;
  }
  // Waits until at least one result has come (bounded as above).
  void untilFirst() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [this] { return !results_.empty(); });
  }
  std::vector<RecognitionResult> now() {
    std::lock_guard lock(mutex_);
    return results_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecognitionResult> results_;
};

// Appends in buffers of 1024 frames, as the capture tap does; `paced` spaces them at four
// times the speed of real time, so that recognition sees the audio arrive in steps.
void feed(dictation::RecognitionRequest& request, const std::vector<int16_t>& samples,
          bool paced = false) {
  for (size_t at = 0; at < samples.size(); at += 1024) {
    request.append(AudioBuffer{samples.data() + at, std::min<size_t>(1024, samples.size() - at)});
    if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
}

class SphinxRecognizerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    recognizer_ = new SphinxRecognizer(SphinxModel::debianUsEnglish());
    ASSERT_TRUE(recognizer_->load());
  }
  static void TearDownTestSuite() {
    delete recognizer_;
    recognizer_ = nullptr;
  }
  static SphinxRecognizer* recognizer_;
};
SphinxRecognizer* SphinxRecognizerTest::recognizer_ = nullptr;

struct Recording {
  const char* file;
  const char* transcript;
};

TEST_F(SphinxRecognizerTest, PartialResultsThenTheExactFinalTranscript) {
  // Several utterances on the one cached decoder, as later dictation sessions use it.
  for (const Recording& recording :
       {Recording{"goforward.raw", "go forward ten meters"},
        Recording{"tidigits/dhd.2934z.raw", "two nine three four zero"},
        Recording{"goforward.raw", "go forward ten meters"}}) {
    SCOPED_TRACE(recording.file);
    EXPECT_TRUE(recognizer_->isAvailable());
    Results results;
    auto request = recognizer_->makeRequest();
    auto task = recognizer_->recognitionTask(request, results.handler());
    // The end of the audio is held back until a partial result has come: on a loaded machine
    // the recognition thread may otherwise find the whole utterance queued at once.
    const std::vector<int16_t> samples = readRaw(kTestData + recording.file);
    const size_t held = samples.size() / 4;
    feed(*request, {samples.begin(), samples.end() - held}, true);
    results.untilFirst();
    feed(*request, {samples.end() - held, samples.end()}, true);
    request->endAudio();
    const std::vector<RecognitionResult> seen = results.untilLast();
    ASSERT_GE(seen.size(), 2u);
    for (size_t i = 0; i + 1 < seen.size(); ++i) {
      EXPECT_FALSE(seen[i].isFinal);
      EXPECT_FALSE(seen[i].failed);
      ASSERT_TRUE(seen[i].transcript);
      EXPECT_FALSE(seen[i].transcript->empty());
      if (i > 0) {
        EXPECT_NE(*seen[i].transcript, *seen[i - 1].transcript) << "repeated partial";
      }
    }
    EXPECT_TRUE(seen.back().isFinal);
    EXPECT_FALSE(seen.back().failed);
    EXPECT_EQ(seen.back().transcript, recording.transcript);
  }
}

TEST_F(SphinxRecognizerTest, SilenceEndsWithAnEmptyFinalTranscript) {
  Results results;
  auto request = recognizer_->makeRequest();
  auto task = recognizer_->recognitionTask(request, results.handler());
  feed(*request, std::vector<int16_t>(16000 * 2, 0));
  request->endAudio();
  const std::vector<RecognitionResult> seen = results.untilLast();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].isFinal);
  EXPECT_EQ(seen[0].transcript, "");
}

TEST_F(SphinxRecognizerTest, ACancelledTaskReportsNothingMoreAndTheNextOneRuns) {
  Results cancelled;
  auto first = recognizer_->makeRequest();
  auto firstTask = recognizer_->recognitionTask(first, cancelled.handler());
  feed(*first, readRaw(kTestData + "goforward.raw"));
  firstTask->cancel();
  first->endAudio();
  const size_t beforeCancel = cancelled.now().size();

  // Tasks run one after another, so once the next one has ended the cancelled one is done.
  Results next;
  auto second = recognizer_->makeRequest();
  auto secondTask = recognizer_->recognitionTask(second, next.handler());
  feed(*second, readRaw(kTestData + "tidigits/dhd.2934z.raw"));
  second->endAudio();
  EXPECT_EQ(next.untilLast().back().transcript, "two nine three four zero");

  const std::vector<RecognitionResult> late = cancelled.now();
  EXPECT_EQ(late.size(), beforeCancel);
  for (const RecognitionResult& result : late) EXPECT_FALSE(result.isFinal);
}

TEST_F(SphinxRecognizerTest, ARequestLetGoWithoutEndOfAudioStillEnds) {
  Results results;
  auto request = recognizer_->makeRequest();
  auto task = recognizer_->recognitionTask(request, results.handler());
  feed(*request, readRaw(kTestData + "goforward.raw"));
  request.reset();  // the task's queue outlives it; nothing more can be appended
  EXPECT_EQ(results.untilLast().back().transcript, "go forward ten meters");
}

// Whether this process holds a loaded model from `folder`: the decoder maps the acoustic
// model's binary definition (mdef) for as long as it lives.
int mappingsOfModel(const std::string& folder) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int count = 0;
  while (std::getline(maps, line)) {
    if (line.size() > folder.size() + 5 &&
        line.compare(line.size() - folder.size() - 5, std::string::npos, folder + "/mdef") == 0) {
      ++count;
    }
  }
  return count;
}

// Polls `done` for up to `seconds`; true once it holds.
template <typename Done>
bool waitFor(double seconds, Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

size_t threadsOfThisProcess() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

std::string recognizeOnce(SphinxRecognizer& recognizer, const std::string& file) {
  Results results;
  auto request = recognizer.makeRequest();
  auto task = recognizer.recognitionTask(request, results.handler());
  feed(*request, readRaw(kTestData + file));
  request->endAudio();
  const RecognitionResult last = results.untilLast().back();
  EXPECT_TRUE(last.isFinal);
  return last.transcript.value_or("<failed>");
}

TEST(SphinxRecognizerLoadTest, TheModelLoadsWithTheFirstTaskAndServesEveryLaterOne) {
  const SphinxModel model = SphinxModel::debianUsEnglish();
  ASSERT_EQ(mappingsOfModel(model.acousticModel), 0);
  const size_t threads = threadsOfThisProcess();
  SphinxRecognizer recognizer(model);
  // Made and asked, as the first availability check does: nothing loads, not even a thread
  // that could load it has started.
  EXPECT_TRUE(recognizer.isAvailable());
  EXPECT_TRUE(recognizer.supportsOnDeviceRecognition());
  auto unused = recognizer.makeRequest();
  EXPECT_EQ(threadsOfThisProcess(), threads);
  EXPECT_EQ(mappingsOfModel(model.acousticModel), 0) << "loaded before the first task";

  // The first task's audio arrives while the model loads, and none of it is lost.
  EXPECT_EQ(recognizeOnce(recognizer, "goforward.raw"), "go forward ten meters");
  EXPECT_EQ(mappingsOfModel(model.acousticModel), 1);
  EXPECT_EQ(threadsOfThisProcess(), threads + 1);
  EXPECT_EQ(recognizeOnce(recognizer, "tidigits/dhd.2934z.raw"), "two nine three four zero");
  EXPECT_EQ(mappingsOfModel(model.acousticModel), 1) << "loaded again for a later task";
  EXPECT_TRUE(recognizer.isAvailable());
}

TEST(SphinxRecognizerLoadTest, ARecognizerGoneBeforeItsFirstTaskOrWhileLoadingLeavesNothing) {
  const SphinxModel model = SphinxModel::debianUsEnglish();
  { SphinxRecognizer unused(model); }
  const size_t threads = threadsOfThisProcess();
  Results results;
  {
    // Gone with a task while the model still loads: nobody waits for the load; the thread
    // ends by itself once it is done, with the model freed and no task run.
    SphinxRecognizer recognizer(model);
    auto request = recognizer.makeRequest();
    auto task = recognizer.recognitionTask(request, results.handler());
    feed(*request, readRaw(kTestData + "goforward.raw"));
  }
  EXPECT_TRUE(waitFor(60, [&] { return threadsOfThisProcess() == threads; }));
  EXPECT_EQ(mappingsOfModel(model.acousticModel), 0);
  EXPECT_TRUE(results.now().empty());
}

// Whether a thread of this process waits in the open of a FIFO that nobody writes to.
bool aThreadWaitsForAFifo() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream wchan(task.path() / "wchan");
    std::string where;
    if (std::getline(wchan, where) && where == "wait_for_partner") return true;
  }
  return false;
}

// The model on a mount that does not answer: opening one of its files never returns (a FIFO
// stands for it). Dictation still listens meanwhile, and the recognizer's end does not wait for
// the load: the thread, which holds what it uses, is left to the end of the process.
TEST(SphinxRecognizerLoadTest, ALoadThatNeverEndsHoldsUpNeitherTheTaskNorTheEnd) {
  const SphinxModel model = SphinxModel::debianUsEnglish();
  char folderTemplate[] = "/tmp/orvelle-model-XXXXXX";
  ASSERT_NE(mkdtemp(folderTemplate), nullptr);
  const std::filesystem::path folder = folderTemplate;
  for (const auto& entry : std::filesystem::directory_iterator(model.acousticModel)) {
    if (entry.path().filename() != "mdef") {
      std::filesystem::create_symlink(entry.path(), folder / entry.path().filename());
    }
  }
  ASSERT_EQ(mkfifo((folder / "mdef").c_str(), 0600), 0);
  SphinxModel stuck = model;
  stuck.acousticModel = folder;
  ASSERT_TRUE(stuck.isInstalled());

  const size_t threads = threadsOfThisProcess();
  Results results;
  auto recognizer = std::make_unique<SphinxRecognizer>(stuck);
  auto request = recognizer->makeRequest();
  auto task = recognizer->recognitionTask(request, results.handler());
  ASSERT_TRUE(waitFor(30, aThreadWaitsForAFifo)) << "the load does not hang";
  feed(*request, readRaw(kTestData + "goforward.raw"));
  request->endAudio();
  EXPECT_TRUE(recognizer->isAvailable()) << "the load has not failed";

  // The recognizer ends, on a thread of its own so that a wait for the load shows as a failure
  // here rather than as a test that never ends.
  std::promise<void> gone;
  std::future<void> ended = gone.get_future();
  std::thread ending([&recognizer, &task, gone = std::move(gone)]() mutable {
    task.reset();
    recognizer.reset();
    gone.set_value();
  });
  if (ended.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ending.detach();
    FAIL() << "the recognizer's end waits for a load that does not end";
  }
  ending.join();
  request.reset();
  EXPECT_TRUE(results.now().empty());
  // A thread that has been joined may still be listed for a moment while the kernel ends it.
  waitFor(5, [&] { return threadsOfThisProcess() <= threads + 1; });
  EXPECT_EQ(threadsOfThisProcess(), threads + 1) << "the loading thread is left to itself";
  EXPECT_TRUE(aThreadWaitsForAFifo());
  std::filesystem::remove_all(folder);  // the open goes on waiting
}

// A model that cannot be used shows at the first task, as the failed result every task gets;
// the recognizer is unavailable from then on. With files missing it is unavailable at once.
TEST(SphinxRecognizerLoadTest, AMissingOrBrokenModelFailsItsFirstTaskAndEveryLaterOne) {
  SphinxModel missing = SphinxModel::debianUsEnglish();
  missing.languageModel = "/nonexistent/en-us.lm.bin";
  // Present but unreadable as a model (a corrupted install).
  SphinxModel broken = SphinxModel::debianUsEnglish();
  broken.languageModel = kTestData + "goforward.raw";
  ASSERT_FALSE(missing.isInstalled());
  ASSERT_TRUE(broken.isInstalled());

  for (const auto& [model, availableBeforeFirstTask] :
       {std::pair{missing, false}, std::pair{broken, true}}) {
    SCOPED_TRACE(model.languageModel);
    SphinxRecognizer recognizer(model);
    EXPECT_EQ(recognizer.isAvailable(), availableBeforeFirstTask);
    for (int task = 0; task < 2; ++task) {
      Results results;
      auto request = recognizer.makeRequest();
      auto running = recognizer.recognitionTask(request, results.handler());
      feed(*request, readRaw(kTestData + "goforward.raw"));
      const std::vector<RecognitionResult> seen = results.untilLast();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_TRUE(seen[0].failed);
      EXPECT_FALSE(seen[0].isFinal);
      EXPECT_FALSE(seen[0].transcript);
      EXPECT_FALSE(recognizer.isAvailable());
    }
    EXPECT_FALSE(recognizer.load());
  }
}

}  // namespace
}  // namespace orvelle::speech
