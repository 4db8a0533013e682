// The PulseAudio engine against a real, private PulseAudio server fed real recordings, with the
// real recognizer behind the tap.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/PulseAudioEngine.h"
#include "glib/GlibMainLoop.h"
#include "speech/SphinxRecognizer.h"
#include "tests/audio/PulseServerFixture.h"

namespace orvelle::audio {
namespace {

using dictation::AudioBuffer;
using dictation::AudioFormat;
using dictation::RecognitionResult;
using orvelle::testing::PulseServer;

// Raw 16 kHz mono audio, the form play() sends. The words spoken in it are the transcript the
// recognition test expects, so another recording needs another expectation.
const std::string kGoForward = "/usr/share/pocketsphinx/test/data/goforward.raw";

// Runs the default main context (the main loop of this test) for `seconds`, or until `done`.
template <typename Done>
void runMainLoop(double seconds, Done done) {
  // Monotonic time keeps the deadline right if the wall clock is set meanwhile; 0.5 seconds become
  // 500000 microseconds.
  const gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
  while (!done() && g_get_monotonic_time() < end) {
    // FALSE keeps the iteration from blocking, so the deadline is looked at even when no source is
    // ready; the sleep then keeps the loop from spinning.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
  }
}
// Has no early exit: it gives an unwanted or second event the whole time to show up.
void runMainLoop(double seconds) {
  runMainLoop(seconds, [] { return false; });
}

// Counts notifications and checks that each runs on the main thread.
struct Notifications {
  // The handler holds a pointer to this object, so the object has to outlive the observation; the
  // tests declare it before the observation for that reason.
  std::function<void()> handler() {
    return [this] {
      EXPECT_EQ(std::this_thread::get_id(), mainThread);
      ++count;
    };
  }
  // Taken when the object is built, so build it on the thread that runs the main loop.
  std::thread::id mainThread = std::this_thread::get_id();
  int count = 0;
};

// Gives each test a server of its own, so a test may kill it or change its defaults. Engines are
// locals of the tests and so are gone before mainLoop_ and frames_, which they refer to, are
// destroyed.
class PulseAudioEngineTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body. The address goes into the environment before a test
  // builds its first engine.
  void SetUp() override {
    ASSERT_TRUE(server_.isRunning()) << "pulseaudio did not start";
    server_.useInThisProcess();
  }

  // A capturing engine that counts the frames its tap receives.
  std::unique_ptr<PulseAudioEngine> startedEngine() {
    // The tap is given the format just read from the same engine, and it is in place before
    // start(), so the first buffers are counted too. The start is checked with EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    auto engine = std::make_unique<PulseAudioEngine>(mainLoop_);
    const AudioFormat format = engine->inputFormat();
    engine->installTap(1024, format,
                       [this](const AudioBuffer& buffer) { frames_ += buffer.frameCount; });
    engine->prepare();
    EXPECT_TRUE(engine->start());
    return engine;
  }

  PulseServer server_;
  GlibMainLoop mainLoop_;
  // Atomic because the tap need not run on the main thread, which reads the count.
  std::atomic<size_t> frames_{0};
};

// The expected figures are those the fixture's script gives its two sources: 48000 Hz mono and
// 44100 Hz stereo. A new engine is built after the switch, so this says nothing about an engine
// that already exists.
TEST_F(PulseAudioEngineTest, InputFormatIsTheDefaultSourcesOwn) {
  AudioFormat format = PulseAudioEngine(mainLoop_).inputFormat();
  EXPECT_EQ(format.sampleRate, 48000);
  EXPECT_EQ(format.channelCount, 1u);

  ASSERT_TRUE(server_.pactl({"set-default-source", "other_microphone"}));
  format = PulseAudioEngine(mainLoop_).inputFormat();
  EXPECT_EQ(format.sampleRate, 44100);
  EXPECT_EQ(format.channelCount, 2u);
}

TEST_F(PulseAudioEngineTest, TheTapFeedsRecognitionWithWhatTheMicrophoneHears) {
  speech::SphinxRecognizer recognizer(speech::SphinxModel::debianUsEnglish());
  // Guards results, which the recognizer's callback fills while this thread waits. The main loop
  // is not run in this test, so capture and recognition have to get on without it.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<RecognitionResult> results;
  std::shared_ptr<dictation::RecognitionRequest> request = recognizer.makeRequest();
  auto task = recognizer.recognitionTask(request, [&](RecognitionResult result) {
    std::lock_guard lock(mutex);
    results.push_back(std::move(result));
    changed.notify_all();
  });

  PulseAudioEngine engine(mainLoop_);
  const AudioFormat format = engine.inputFormat();
  std::atomic<size_t> largestBuffer{0};
  engine.installTap(1024, format, [request, &largestBuffer](const AudioBuffer& buffer) {
    largestBuffer = std::max(largestBuffer.load(), buffer.frameCount);
    request->append(buffer);
  });
  engine.prepare();
  ASSERT_TRUE(engine.start());
  // Waits for the end of playback, so partial results may already be there before the wait below
  // begins; its predicate covers that case.
  ASSERT_TRUE(server_.play(kGoForward));
  {
    // A partial transcript arrives while listening.
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return !results.empty(); });
    ASSERT_FALSE(results.empty());
    EXPECT_FALSE(results.front().isFinal);
    EXPECT_TRUE(results.front().transcript);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the recording's tail
  // Capture ends and the tap goes before endAudio(), so that no buffer is appended to a request
  // that has been told its audio is over.
  engine.stop();
  engine.removeTap();
  request->endAudio();

  std::unique_lock lock(mutex);
  // Partials may still come in first, so the last result is the one tested. After a timeout,
  // back() below is still valid: results was found non-empty above and never shrinks.
  changed.wait_for(lock, std::chrono::seconds(10),
                   [&] { return !results.empty() && results.back().isFinal; });
  ASSERT_TRUE(results.back().isFinal);
  EXPECT_EQ(results.back().transcript, "go forward ten meters");
  EXPECT_LE(largestBuffer.load(), 1024u) << "buffers of at most 1024 frames were asked for";
}

TEST_F(PulseAudioEngineTest, StoppedEngineCallsTheTapNoMore) {
  std::unique_ptr<PulseAudioEngine> engine = startedEngine();
  // Does not wait for the end of playback, so there is still sound to capture when the engine is
  // stopped.
  ASSERT_TRUE(server_.play(kGoForward, false));
  runMainLoop(5, [&] { return frames_ > 0; });
  EXPECT_GT(frames_.load(), 0u);
  engine->stop();
  // Read only after stop() has returned: from then on even one more buffer would change the count
  // and fail the test.
  const size_t atStop = frames_;
  runMainLoop(0.5);
  EXPECT_EQ(frames_.load(), atStop);
}

TEST_F(PulseAudioEngineTest, ASwitchOfTheDefaultSourceIsOneNotification) {
  std::unique_ptr<PulseAudioEngine> engine = startedEngine();
  Notifications notifications;
  auto observation = engine->observeConfigurationChanges(notifications.handler());
  ASSERT_TRUE(server_.pactl({"set-default-source", "other_microphone"}));
  runMainLoop(5, [&] { return notifications.count > 0; });
  runMainLoop(0.5);  // the stream's move and the server change come as separate events
  EXPECT_EQ(notifications.count, 1);
}

TEST_F(PulseAudioEngineTest, RemovingTheSourceInUseIsOneNotification) {
  std::unique_ptr<PulseAudioEngine> engine = startedEngine();
  Notifications notifications;
  auto observation = engine->observeConfigurationChanges(notifications.handler());
  // Unloads the module behind the source the engine records from, while the server itself goes on
  // running.
  ASSERT_TRUE(server_.removeMicrophone());
  runMainLoop(5, [&] { return notifications.count > 0; });
  runMainLoop(0.5);
  EXPECT_EQ(notifications.count, 1);
}

TEST_F(PulseAudioEngineTest, TheServerGoingAwayIsOneNotification) {
  std::unique_ptr<PulseAudioEngine> engine = startedEngine();
  Notifications notifications;
  auto observation = engine->observeConfigurationChanges(notifications.handler());
  server_.kill();
  runMainLoop(5, [&] { return notifications.count > 0; });
  runMainLoop(0.5);
  EXPECT_EQ(notifications.count, 1);
}

// The three blocks share one server and build on each other: the first leaves other_microphone as
// the default, the second switches back to microphone, and the third then treats other_microphone
// as the unrelated source. Reordering them could turn a switch into no change at all, and the test
// would pass without proving anything.
TEST_F(PulseAudioEngineTest, NoNotificationAfterStopOrDroppedObservationOrUnrelatedChange) {
  {
    std::unique_ptr<PulseAudioEngine> engine = startedEngine();
    Notifications notifications;
    auto observation = engine->observeConfigurationChanges(notifications.handler());
    engine->stop();
    ASSERT_TRUE(server_.pactl({"set-default-source", "other_microphone"}));
    runMainLoop(1);
    EXPECT_EQ(notifications.count, 0) << "after stop()";
  }
  {
    std::unique_ptr<PulseAudioEngine> engine = startedEngine();
    Notifications notifications;
    auto observation = engine->observeConfigurationChanges(notifications.handler());
    observation.reset();
    ASSERT_TRUE(server_.pactl({"set-default-source", "microphone"}));
    runMainLoop(1);
    EXPECT_EQ(notifications.count, 0) << "after the observation was dropped";
  }
  {
    std::unique_ptr<PulseAudioEngine> engine = startedEngine();
    Notifications notifications;
    auto observation = engine->observeConfigurationChanges(notifications.handler());
    ASSERT_TRUE(server_.pactl({"set-default-sink", "other_speech"}));
    ASSERT_TRUE(server_.pactl({"set-source-volume", "other_microphone", "50%"}));
    runMainLoop(1);
    EXPECT_EQ(notifications.count, 0) << "the default sink or another source changed";
  }
}

TEST(PulseAudioEngineNoServerTest, NoUsableInputAndNoStart) {
  // Replaces the address an earlier test in this process may have left in the environment.
  setenv("PULSE_SERVER", orvelle::testing::missingPulseServerAddress().c_str(), 1);
  GlibMainLoop mainLoop;
  PulseAudioEngine engine(mainLoop);
  const AudioFormat format = engine.inputFormat();
  EXPECT_EQ(format.sampleRate, 0);
  EXPECT_EQ(format.channelCount, 0u);
  engine.installTap(1024, format, [](const AudioBuffer&) {});
  EXPECT_FALSE(engine.start());
  // Stopping an engine whose start failed has to be harmless.
  engine.stop();
}

TEST_F(PulseAudioEngineTest, AServerThatDoesNotAnswerIsNoInputRatherThanAHang) {
  // Frozen before the engine exists, so that even its first request gets no reply. The zero format
  // is the same result as with no server at all.
  server_.freeze(true);
  PulseAudioEngine engine(mainLoop_);
  const AudioFormat format = engine.inputFormat();
  EXPECT_EQ(format.sampleRate, 0);
  EXPECT_EQ(format.channelCount, 0u);
  EXPECT_FALSE(engine.start());
  server_.freeze(false);
}

TEST(PulseAudioEngineNoDeviceTest, AServerWithoutSourcesHasNoUsableInput) {
  // Uses its own server instead of the fixture's, which would come with microphones.
  PulseServer server(PulseServer::Devices::none);
  ASSERT_TRUE(server.isRunning());
  server.useInThisProcess();
  GlibMainLoop mainLoop;
  const AudioFormat format = PulseAudioEngine(mainLoop).inputFormat();
  EXPECT_EQ(format.sampleRate, 0);
  EXPECT_EQ(format.channelCount, 0u);
}

}  // namespace
}  // namespace orvelle::audio
