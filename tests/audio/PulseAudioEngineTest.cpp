// The PulseAudio engine against a real, private PulseAudio server fed real recordings, with the
// real recognizer behind the tap.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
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

// Raw samples without a header: PulseServer::play() tells paplay to read them as 16 kHz mono
// s16le.
const std::string kGoForward = "/usr/share/pocketsphinx/test/data/goforward.raw";

// Runs the default main context (the main loop of this test) for `seconds`, or until `done`.
template <typename Done>
void runMainLoop(double seconds, Done done) {
  // The monotonic clock counts microseconds, so 0.5 s becomes 500000, and a change of the wall
  // clock cannot shorten or stretch the wait.
  const gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
  // `done` is asked before the first turn, so a condition that already holds returns without
  // dispatching anything.
  while (!done() && g_get_monotonic_time() < end) {
    // The iteration must not block: `done` may depend on state that another thread changes without
    // waking the main context, and the deadline has to be looked at again. The 5 ms sleep applies
    // when nothing was dispatched.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
  }
}
// Lets a fixed time pass with the main loop running. The tests use it to show that no further
// answer or notification comes.
void runMainLoop(double seconds) {
  runMainLoop(seconds, [] { return false; });
}

// One answer of an engine, as the main thread gets it.
template <typename Value>
struct Awaited {
  std::optional<Value> value;  // absent: no answer within the time given
  int ticksBefore = 0;         // main-loop timer ticks between the call and the answer
};

// Calls `ask` with an answer callback and runs the main loop until the answer comes (or
// `seconds` pass), while a 5 ms main-loop timer ticks: each tick is the main loop running while
// the engine waits for the server. The answer must come on the main thread, after the call has
// returned.
template <typename Value, typename Ask>
Awaited<Value> awaitAnswer(Ask ask, double seconds = 10) {
  // Owned jointly by this function and the answer callback, because an engine that does not answer
  // in time may still hold the callback after this function has returned.
  struct Shared {
    std::optional<Value> value;
    bool returned = false;
    int ticks = 0;
    int ticksBefore = 0;
  };
  auto shared = std::make_shared<Shared>();
  const std::thread::id mainThread = std::this_thread::get_id();
  // The timer gets a raw pointer and does not keep Shared alive, so it has to be removed before
  // this function lets go of its own reference.
  const guint ticker = g_timeout_add(
      5,
      [](gpointer data) -> gboolean {
        ++static_cast<Shared*>(data)->ticks;
        return G_SOURCE_CONTINUE;
      },
      shared.get());
  ask([shared, mainThread](Value value) {
    EXPECT_TRUE(shared->returned) << "answered from inside the call";
    EXPECT_EQ(std::this_thread::get_id(), mainThread);
    EXPECT_FALSE(shared->value) << "answered twice";
    shared->value = value;
    // Keeps the count as it was when the answer came. Zero means that the main loop did not get as
    // far as one 5 ms tick while the engine waited.
    shared->ticksBefore = shared->ticks;
  });
  // Set after `ask` is back, so a callback run from inside the call still finds false and fails
  // the test.
  shared->returned = true;
  runMainLoop(seconds, [&] { return shared->value.has_value(); });
  g_source_remove(ticker);
  return {shared->value, shared->ticksBefore};
}

// Separates two outcomes: no value means that the engine did not answer in time, while a value
// with sample rate 0 is its answer that there is no usable input.
Awaited<AudioFormat> readFormat(dictation::AudioEngine& engine) {
  return awaitAnswer<AudioFormat>(
      [&](std::function<void(AudioFormat)> answer) { engine.readInputFormat(std::move(answer)); });
}

// The value has three states: true, false and absent. Comparing it with false therefore demands a
// reported failure, and a missing answer does not pass for one.
Awaited<bool> startCapture(dictation::AudioEngine& engine) {
  return awaitAnswer<bool>(
      [&](std::function<void(bool)> answer) { engine.start(std::move(answer)); });
}

// Counts notifications and checks that each runs on the main thread.
struct Notifications {
  // The handler points at this object, so the object must outlive the observation. The tests
  // declare the observation after it, which destroys the observation first.
  std::function<void()> handler() {
    return [this] {
      EXPECT_EQ(std::this_thread::get_id(), mainThread);
      ++count;
    };
  }
  // Taken when the object is made, so it has to be made on the main thread.
  std::thread::id mainThread = std::this_thread::get_id();
  int count = 0;
};

// Engines are locals of the test bodies or of their inner blocks, so they are destroyed before the
// main loop, the server and the frame counter they use.
class PulseAudioEngineTest : public ::testing::Test {
 protected:
  // The server address is in the environment before a test body makes its first engine. A failed
  // assertion here keeps the body from running.
  void SetUp() override {
    ASSERT_TRUE(server_.isRunning()) << "pulseaudio did not start";
    server_.useInThisProcess();
  }

  // A capturing engine that counts the frames its tap receives.
  std::unique_ptr<PulseAudioEngine> startedEngine() {
    auto engine = std::make_unique<PulseAudioEngine>(mainLoop_);
    const AudioFormat format = readFormat(*engine).value.value_or(AudioFormat{});
    engine->installTap(1024, format,
                       [this](const AudioBuffer& buffer) { frames_ += buffer.frameCount; });
    engine->prepare();
    // EXPECT instead of ASSERT, since ASSERT cannot be used in a function that returns a value.
    // The engine is handed back even when the start failed.
    EXPECT_EQ(startCapture(*engine).value, true);
    return engine;
  }

  PulseServer server_;
  GlibMainLoop mainLoop_;
  // Atomic so that the tap may add to it on another thread while the test reads it.
  std::atomic<size_t> frames_{0};
};

// The expected numbers come from the server script: `microphone` is 48000 Hz mono and
// `other_microphone` is 44100 Hz stereo, so an answer about the wrong source shows.
TEST_F(PulseAudioEngineTest, InputFormatIsTheDefaultSourcesOwn) {
  PulseAudioEngine first(mainLoop_);
  std::optional<AudioFormat> format = readFormat(first).value;
  ASSERT_TRUE(format);
  EXPECT_EQ(format->sampleRate, 48000);
  EXPECT_EQ(format->channelCount, 1u);

  ASSERT_TRUE(server_.pactl({"set-default-source", "other_microphone"}));
  PulseAudioEngine second(mainLoop_);
  format = readFormat(second).value;
  ASSERT_TRUE(format);
  EXPECT_EQ(format->sampleRate, 44100);
  EXPECT_EQ(format->channelCount, 2u);
}

// Once capture has started, this test no longer turns the main loop. Buffers and results therefore
// have to arrive on other threads, which is why the results are guarded by a mutex.
TEST_F(PulseAudioEngineTest, TheTapFeedsRecognitionWithWhatTheMicrophoneHears) {
  speech::SphinxRecognizer recognizer(speech::SphinxModel::debianUsEnglish());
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
  const AudioFormat format = readFormat(engine).value.value_or(AudioFormat{});
  std::atomic<size_t> largestBuffer{0};
  engine.installTap(1024, format, [request, &largestBuffer](const AudioBuffer& buffer) {
    // Load, compare and store are separate steps, which is enough as long as calls of the tap do
    // not overlap.
    largestBuffer = std::max(largestBuffer.load(), buffer.frameCount);
    request->append(buffer);
  });
  engine.prepare();
  ASSERT_EQ(startCapture(engine).value, true);
  ASSERT_TRUE(server_.play(kGoForward));
  {
    // A partial transcript arrives while listening.
    std::unique_lock lock(mutex);
    // The predicate also covers a result that came before the wait began. The lock ends with this
    // block, so the recognizer's callback can go on storing results during the sleep below.
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return !results.empty(); });
    ASSERT_FALSE(results.empty());
    EXPECT_FALSE(results.front().isFinal);
    EXPECT_TRUE(results.front().transcript);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the recording's tail
  // Capture ends and the tap is removed before endAudio(), so no buffer is appended behind the end
  // of the audio.
  engine.stop();
  engine.removeTap();
  request->endAudio();

  std::unique_lock lock(mutex);
  changed.wait_for(lock, std::chrono::seconds(10),
                   [&] { return !results.empty() && results.back().isFinal; });
  ASSERT_TRUE(results.back().isFinal);
  EXPECT_EQ(results.back().transcript, "go forward ten meters");
  EXPECT_LE(largestBuffer.load(), 1024u) << "buffers of at most 1024 frames were asked for";
}

TEST_F(PulseAudioEngineTest, StoppedEngineCallsTheTapNoMore) {
  std::unique_ptr<PulseAudioEngine> engine = startedEngine();
  // Does not wait for the player, so the engine can be stopped while the recording is still being
  // played.
  ASSERT_TRUE(server_.play(kGoForward, false));
  runMainLoop(5, [&] { return frames_ > 0; });
  EXPECT_GT(frames_.load(), 0u);
  engine->stop();
  // Read after stop() has returned: a tap call that comes later would raise the counter above this
  // value within the next half second.
  const size_t atStop = frames_;
  runMainLoop(0.5);
  EXPECT_EQ(frames_.load(), atStop);
}

TEST_F(PulseAudioEngineTest, ASwitchOfTheDefaultSourceIsOneNotification) {
  std::unique_ptr<PulseAudioEngine> engine = startedEngine();
  Notifications notifications;
  // Has to be kept in a variable: dropping the observation ends the notifications.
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
  // Unloads the module behind the source being captured, while the server itself keeps running.
  ASSERT_TRUE(server_.removeMicrophone());
  runMainLoop(5, [&] { return notifications.count > 0; });
  runMainLoop(0.5);
  EXPECT_EQ(notifications.count, 1);
}

TEST_F(PulseAudioEngineTest, TheServerGoingAwayIsOneNotification) {
  std::unique_ptr<PulseAudioEngine> engine = startedEngine();
  Notifications notifications;
  auto observation = engine->observeConfigurationChanges(notifications.handler());
  // The server process has exited when kill() returns, so the engine has to notice a broken
  // connection.
  server_.kill();
  runMainLoop(5, [&] { return notifications.count > 0; });
  runMainLoop(0.5);
  EXPECT_EQ(notifications.count, 1);
}

// The three blocks share one server, and the default source carries over: `microphone` at first,
// `other_microphone` after the first block, `microphone` again after the second. Each switch is
// thus a real change that an active observation would report.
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
    // The engine captures `microphone` here, so neither the default sink nor the volume of
    // `other_microphone` concerns it.
    ASSERT_TRUE(server_.pactl({"set-default-sink", "other_speech"}));
    ASSERT_TRUE(server_.pactl({"set-source-volume", "other_microphone", "50%"}));
    runMainLoop(1);
    EXPECT_EQ(notifications.count, 0) << "the default sink or another source changed";
  }
}

// No server, a server that answers nothing, a server without sources: each is answered as no
// usable input and a start that fails, later, on the main thread, with the main loop running
// meanwhile.
TEST(PulseAudioEngineNoServerTest, NoUsableInputAndNoStart) {
  // Replaces the address that an earlier test in this process may have left in the environment.
  setenv("PULSE_SERVER", orvelle::testing::missingPulseServerAddress().c_str(), 1);
  GlibMainLoop mainLoop;
  PulseAudioEngine engine(mainLoop);
  const std::optional<AudioFormat> format = readFormat(engine).value;
  ASSERT_TRUE(format);
  EXPECT_EQ(format->sampleRate, 0);
  EXPECT_EQ(format->channelCount, 0u);
  // The tap is installed with the zero format on purpose: the failure must come as the answer of
  // start().
  engine.installTap(1024, *format, [](const AudioBuffer&) {});
  EXPECT_EQ(startCapture(engine).value, false);
  engine.stop();
}

TEST_F(PulseAudioEngineTest, AServerThatDoesNotAnswerIsNoInputWhileTheMainLoopRuns) {
  server_.freeze(true);
  {
    PulseAudioEngine engine(mainLoop_);
    // A stopped process still has its listening socket, so the connection can be made but no reply
    // follows. The engine must give up by itself within the 10 s of awaitAnswer().
    const Awaited<AudioFormat> format = readFormat(engine);
    ASSERT_TRUE(format.value) << "no answer at all";
    EXPECT_EQ(format.value->sampleRate, 0);
    EXPECT_EQ(format.value->channelCount, 0u);
    EXPECT_GT(format.ticksBefore, 0) << "the main loop stood still while the server was asked";
    EXPECT_EQ(startCapture(engine).value, false);
  }
  server_.freeze(false);
  // The server answers again: a new engine finds the microphone.
  PulseAudioEngine engine(mainLoop_);
  EXPECT_EQ(readFormat(engine).value.value_or(AudioFormat{}).sampleRate, 48000);
}

TEST_F(PulseAudioEngineTest, AServerThatHangsWhileTheStreamStartsFailsTheStart) {
  PulseAudioEngine engine(mainLoop_);
  ASSERT_EQ(readFormat(engine).value.value_or(AudioFormat{}).sampleRate, 48000);
  engine.installTap(1024, {48000, 1}, [](const AudioBuffer&) {});
  // Frozen after the format was read, so it is the start that meets the silent server.
  server_.freeze(true);
  const Awaited<bool> started = startCapture(engine);
  EXPECT_EQ(started.value, false);
  EXPECT_GT(started.ticksBefore, 0);
  server_.freeze(false);
}

// An engine that is stopped or destroyed while the server is asked gives no answer, also when
// the server answers later.
TEST_F(PulseAudioEngineTest, NoAnswerAfterStopOrDestruction) {
  server_.freeze(true);
  // Captured by value in the callbacks, so the counter stays valid however long an engine or a
  // pending request keeps them.
  auto answered = std::make_shared<int>(0);
  {
    PulseAudioEngine engine(mainLoop_);
    // Called directly, because readFormat() would wait for the answer. The short run that follows
    // lets the request get under way before the engine is destroyed.
    engine.readInputFormat([answered](AudioFormat) { ++*answered; });
    runMainLoop(0.1);
  }
  server_.freeze(false);
  runMainLoop(1.5);
  EXPECT_EQ(*answered, 0) << "the format of an engine that has gone";

  PulseAudioEngine engine(mainLoop_);
  ASSERT_EQ(readFormat(engine).value.value_or(AudioFormat{}).sampleRate, 48000);
  server_.freeze(true);
  engine.start([answered](bool) { ++*answered; });
  // No turn of the main loop lies between start() and stop(), so an answer delivered through the
  // loop cannot slip in before the stop.
  engine.stop();
  server_.freeze(false);
  runMainLoop(1.5);
  EXPECT_EQ(*answered, 0) << "the start of an engine that was stopped";
}

// This server does answer, but its script loads nothing except the socket module, so the zero
// format stems from the lack of a source.
TEST(PulseAudioEngineNoDeviceTest, AServerWithoutSourcesHasNoUsableInput) {
  PulseServer server(PulseServer::Devices::none);
  ASSERT_TRUE(server.isRunning());
  server.useInThisProcess();
  GlibMainLoop mainLoop;
  PulseAudioEngine engine(mainLoop);
  const std::optional<AudioFormat> format = readFormat(engine).value;
  ASSERT_TRUE(format);
  EXPECT_EQ(format->sampleRate, 0);
  EXPECT_EQ(format->channelCount, 0u);
}

}  // namespace
}  // namespace orvelle::audio
