// The dictation controller on the real Linux adapters (PulseAudio capture from a private server
// fed a real recording, PocketSphinx with the real model, the GLib main loop), without a window:
// the events the page would receive.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "audio/PulseAudioEngine.h"
#include "dictation/DictationTexts.h"
#include "dictation/SpeechInput.h"
#include "glib/GlibMainLoop.h"
#include "speech/LinuxSpeechPlatform.h"
#include "tests/audio/PulseServerFixture.h"

namespace orvelle::dictation {
namespace {

using orvelle::testing::PulseServer;

const std::string kGoForward = "/usr/share/pocketsphinx/test/data/goforward.raw";
using texts::kInputChanged;
using texts::kNoInput;

template <typename Done>
void runMainLoop(double seconds, Done done) {
  const gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
  while (!done() && g_get_monotonic_time() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
  }
}

DictationEvent event(std::string state, std::optional<std::string> message = std::nullopt,
                     std::optional<std::string> transcript = std::nullopt, bool final = false) {
  return DictationEvent{std::move(state), std::move(message), std::move(transcript), final};
}

// The real engines, counted while they live: whether the controller still holds one.
class CountedEngines final : public AudioEngineFactory {
 public:
  explicit CountedEngines(AudioEngineFactory& engines) : engines_(engines) {}
  std::unique_ptr<AudioEngine> makeEngine() override {
    std::unique_ptr<AudioEngine> engine = engines_.makeEngine();
    return engine ? std::make_unique<Counted>(std::move(engine), alive_) : nullptr;
  }
  int alive() const { return *alive_; }

 private:
  class Counted final : public AudioEngine {
   public:
    Counted(std::unique_ptr<AudioEngine> engine, std::shared_ptr<int> alive)
        : engine_(std::move(engine)), alive_(std::move(alive)) {
      ++*alive_;
    }
    ~Counted() override { --*alive_; }
    void readInputFormat(std::function<void(AudioFormat)> answer) override {
      engine_->readInputFormat(std::move(answer));
    }
    void installTap(size_t bufferFrames, const AudioFormat& format,
                    std::function<void(const AudioBuffer&)> tap) override {
      engine_->installTap(bufferFrames, format, std::move(tap));
    }
    void removeTap() override { engine_->removeTap(); }
    void prepare() override { engine_->prepare(); }
    void start(std::function<void(bool)> started) override { engine_->start(std::move(started)); }
    void stop() override { engine_->stop(); }
    std::unique_ptr<Observation> observeConfigurationChanges(
        std::function<void()> changed) override {
      return engine_->observeConfigurationChanges(std::move(changed));
    }

   private:
    std::unique_ptr<AudioEngine> engine_;
    std::shared_ptr<int> alive_;
  };

  AudioEngineFactory& engines_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

class DictationStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.isRunning());
    server_.useInThisProcess();
    input_ = std::make_shared<SpeechInput>(
        SpeechPlatform{&permissions_, &recognizers_, &countedEngines_, &mainLoop_},
        [this](const DictationEvent& e) { events_.push_back(e); });
  }

  bool has(const DictationEvent& e) const {
    return std::find(events_.begin(), events_.end(), e) != events_.end();
  }
  bool hasPartial(const char* state) const {
    return std::any_of(events_.begin(), events_.end(), [&](const DictationEvent& e) {
      return e.state == state && e.transcript && !e.final && !e.message;
    });
  }
  bool ended() const { return !events_.empty() && events_.back().final; }
  // The last event left the controller idle, and it holds no engine any more.
  bool idle() const {
    if (events_.empty() || countedEngines_.alive() != 0) return false;
    const std::string& state = events_.back().state;
    return state == "idle" || state == "error" || state == "unavailable";
  }
  // "start" is answered by "requesting" at once; the sound server's answers come later, on the
  // main loop.
  void start() {
    const size_t before = events_.size();
    input_->handle("start");
    ASSERT_EQ(events_.size(), before + 1);
    EXPECT_EQ(events_.back(), event("requesting"));
    runMainLoop(10, [&] { return events_.size() > before + 1; });
  }

  PulseServer server_;
  GlibMainLoop mainLoop_;
  speech::LinuxPermissions permissions_;
  // English whatever the locale of the machine running the test.
  speech::LinuxSpeechRecognizerFactory recognizers_{speech::SphinxModel::debianUsEnglish(), "en"};
  audio::PulseAudioEngineFactory engines_{mainLoop_};
  CountedEngines countedEngines_{engines_};
  std::vector<DictationEvent> events_;
  std::shared_ptr<SpeechInput> input_;
};

TEST_F(DictationStackTest, DictatingARecordingGivesPartialsThenTheExactFinalTranscript) {
  input_->handle("ready");
  this->start();
  ASSERT_EQ(events_, (std::vector{event("ready"), event("requesting"), event("listening")}));

  ASSERT_TRUE(server_.play(kGoForward, false));
  runMainLoop(15, [&] { return hasPartial("listening"); });
  EXPECT_TRUE(hasPartial("listening"));
  // The rest of the recording (2.8 s long) and its tail.
  runMainLoop(4, [] { return false; });
  input_->handle("stop");
  runMainLoop(5, [&] { return ended(); });

  ASSERT_TRUE(ended());
  EXPECT_EQ(events_.back(), event("idle", std::nullopt, "go forward ten meters", true));
  const auto stopping = std::find(events_.begin(), events_.end(), event("stopping"));
  ASSERT_NE(stopping, events_.end());
  for (auto it = stopping + 1; it + 1 != events_.end(); ++it) EXPECT_EQ(it->state, "stopping");
  EXPECT_TRUE(idle());
}

TEST_F(DictationStackTest, AnInputChangeWhileListeningEndsWithTheAudioChangedError) {
  this->start();
  ASSERT_TRUE(has(event("listening")));
  ASSERT_TRUE(server_.pactl({"set-default-source", "other_microphone"}));
  runMainLoop(5, [&] { return ended(); });
  ASSERT_TRUE(ended());
  EXPECT_EQ(events_.back(), event("error", kInputChanged, "", true));

  // A new session on the new default input works, and the server dying ends it the same way.
  events_.clear();
  this->start();
  ASSERT_EQ(events_, (std::vector{event("requesting"), event("listening")}));
  server_.kill();
  runMainLoop(5, [&] { return ended(); });
  ASSERT_TRUE(ended());
  EXPECT_EQ(events_.back(), event("error", kInputChanged, "", true));
  runMainLoop(0.5, [] { return false; });
  EXPECT_EQ(events_.size(), 3u) << "one notification, one event";
}

TEST_F(DictationStackTest, HundredsOfStartsAndStopsLeaveItConsistentAndWorking) {
  // A page hammering the buttons for three seconds: each command between two turns of the
  // main loop, so that sessions really begin and end all the while. On a loaded machine (or
  // under the sanitizers) a session can take longer than the hammering does, so it goes on
  // until enough sessions have begun, within a bound.
  auto begun = [&] {
    return std::count_if(events_.begin(), events_.end(),
                         [](auto& e) { return e.state == "listening" && !e.transcript; });
  };
  const gint64 start = g_get_monotonic_time();
  const gint64 end = start + 3 * G_USEC_PER_SEC;
  const gint64 bound = start + 60 * G_USEC_PER_SEC;
  for (int i = 0; g_get_monotonic_time() < end || (begun() <= 10 && g_get_monotonic_time() < bound);
       ++i) {
    input_->handle(i % 2 == 0 ? "start" : "stop");
    // The server's answers take a few turns of the main loop: pauses of 0 to 18 ms let a
    // session be stopped while it waits for them, while it listens, or just after it began to.
    const gint64 pause = g_get_monotonic_time() + (i * 7 % 10) * 2000;
    do {
      g_main_context_iteration(nullptr, FALSE);
    } while (g_get_monotonic_time() < pause);
  }
  input_->handle("stop");
  runMainLoop(10, [&] { return idle(); });
  ASSERT_TRUE(idle());

  // Every session runs requesting → listening → stopping → idle with "final", or, stopped
  // before the server has answered, requesting → idle.
  int sessions = 0;
  int listened = 0;
  int stoppedEarly = 0;
  for (size_t i = 0; i < events_.size(); ++i) {
    SCOPED_TRACE(i);
    const DictationEvent& e = events_[i];
    if (e.state == "requesting") {
      ++sessions;
      ASSERT_LT(i + 1, events_.size());
      if (events_[i + 1] == event("idle")) {
        ++stoppedEarly;
        continue;
      }
      ++listened;
      ASSERT_LT(i + 2, events_.size());
      EXPECT_EQ(events_[i + 1], event("listening"));
      EXPECT_EQ(events_[i + 2], event("stopping"));
    } else if (e.final) {
      EXPECT_EQ(e.state, "idle");
      EXPECT_TRUE(e.transcript);
    } else if (e != event("idle")) {
      EXPECT_TRUE(e.state == "listening" || e.state == "stopping") << e.toJson();
      EXPECT_FALSE(e.message);
    }
  }
  EXPECT_GT(listened, 10);
  EXPECT_EQ(std::count_if(events_.begin(), events_.end(), [](auto& e) { return e.final; }),
            listened);
  EXPECT_EQ(listened + stoppedEarly, sessions);

  // Recognition is still in order afterwards.
  events_.clear();
  this->start();
  ASSERT_EQ(events_, (std::vector{event("requesting"), event("listening")}));
  ASSERT_TRUE(server_.play(kGoForward, false));
  runMainLoop(15, [&] { return hasPartial("listening"); });
  runMainLoop(4, [] { return false; });
  input_->handle("stop");
  runMainLoop(5, [&] { return ended(); });
  ASSERT_TRUE(ended());
  EXPECT_EQ(events_.back(), event("idle", std::nullopt, "go forward ten meters", true));
}

TEST_F(DictationStackTest, WithoutAServerThereIsNoUsableInput) {
  server_.kill();
  this->start();
  EXPECT_EQ(events_, (std::vector{event("requesting"), event("error", kNoInput)}));
  EXPECT_TRUE(idle());
}

// A server that accepts the connection and then answers nothing: "start" waits on the main
// loop, which goes on meanwhile, and ends with no usable input; "stop" meanwhile ends the session
// at once. Once the server answers again, dictation works.
TEST_F(DictationStackTest, AHungServerNeverHoldsUpTheMainLoop) {
  server_.freeze(true);
  int ticks = 0;
  const guint ticker = g_timeout_add(
      5,
      [](gpointer data) -> gboolean {
        ++*static_cast<int*>(data);
        return G_SOURCE_CONTINUE;
      },
      &ticks);
  this->start();
  const int ticksAtAnswer = ticks;
  EXPECT_EQ(events_, (std::vector{event("requesting"), event("error", kNoInput)}));
  EXPECT_GT(ticksAtAnswer, 0) << "the main loop stood still while the server was asked";

  events_.clear();
  input_->handle("start");
  runMainLoop(0.1, [] { return false; });
  input_->handle("stop");
  EXPECT_EQ(events_, (std::vector{event("requesting"), event("idle")}));
  EXPECT_TRUE(idle()) << "the engine waiting for the server was not let go of";
  runMainLoop(1.5, [] { return false; });
  EXPECT_EQ(events_.size(), 2u) << "the engine's late answer reached the controller";
  g_source_remove(ticker);

  server_.freeze(false);
  events_.clear();
  this->start();
  EXPECT_EQ(events_, (std::vector{event("requesting"), event("listening")}));
  input_->handle("stop");
  runMainLoop(5, [&] { return ended(); });
  EXPECT_TRUE(ended());
}

}  // namespace
}  // namespace orvelle::dictation
