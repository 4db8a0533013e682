// The dictation controller on the real Linux adapters (PulseAudio capture from a private server
// fed a real recording, PocketSphinx with the real model, the GLib main loop), without a window:
// the events the page would receive.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "audio/PulseAudioEngine.h"
#include "dictation/SpeechInput.h"
#include "glib/GlibMainLoop.h"
#include "speech/LinuxSpeechPlatform.h"
#include "tests/audio/PulseServerFixture.h"

namespace orvelle::dictation {
namespace {

using orvelle::testing::PulseServer;

const std::string kGoForward = "/usr/share/pocketsphinx/test/data/goforward.raw";
const char* const kInputChanged =
    "The audio input changed. Start dictation again or continue typing.";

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

class DictationStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.isRunning());
    server_.useInThisProcess();
    input_ = std::make_shared<SpeechInput>(
        SpeechPlatform{&permissions_, &recognizers_, &engines_, &mainLoop_},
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

  PulseServer server_;
  GlibMainLoop mainLoop_;
  speech::LinuxPermissions permissions_;
  // English whatever the locale of the machine running the test.
  speech::LinuxSpeechRecognizerFactory recognizers_{speech::SphinxModel::debianUsEnglish(), "en"};
  audio::PulseAudioEngineFactory engines_{mainLoop_};
  std::vector<DictationEvent> events_;
  std::shared_ptr<SpeechInput> input_;
};

TEST_F(DictationStackTest, DictatingARecordingGivesPartialsThenTheExactFinalTranscript) {
  input_->handle("ready");
  input_->handle("start");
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
  EXPECT_EQ(input_->currentState(), SpeechInput::State::idle);
}

TEST_F(DictationStackTest, AnInputChangeWhileListeningEndsWithTheAudioChangedError) {
  input_->handle("start");
  ASSERT_TRUE(has(event("listening")));
  ASSERT_TRUE(server_.pactl({"set-default-source", "other_microphone"}));
  runMainLoop(5, [&] { return ended(); });
  ASSERT_TRUE(ended());
  EXPECT_EQ(events_.back(), event("error", kInputChanged, "", true));

  // A new session on the new default input works, and the server dying ends it the same way.
  events_.clear();
  input_->handle("start");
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
                         [](auto& e) { return e.state == "requesting"; });
  };
  const gint64 start = g_get_monotonic_time();
  const gint64 end = start + 3 * G_USEC_PER_SEC;
  const gint64 bound = start + 60 * G_USEC_PER_SEC;
  for (int i = 0; g_get_monotonic_time() < end || (begun() <= 10 && g_get_monotonic_time() < bound);
       ++i) {
    input_->handle(i % 2 == 0 ? "start" : "stop");
    g_main_context_iteration(nullptr, FALSE);
  }
  input_->handle("stop");
  runMainLoop(10, [&] { return input_->currentState() == SpeechInput::State::idle; });
  ASSERT_EQ(input_->currentState(), SpeechInput::State::idle);

  // Every session runs requesting → listening → stopping → idle with "final".
  int sessions = 0;
  for (size_t i = 0; i < events_.size(); ++i) {
    SCOPED_TRACE(i);
    const DictationEvent& e = events_[i];
    if (e.state == "requesting") {
      ++sessions;
      ASSERT_LT(i + 2, events_.size());
      EXPECT_EQ(events_[i + 1], event("listening"));
      EXPECT_EQ(events_[i + 2], event("stopping"));
    } else if (e.final) {
      EXPECT_EQ(e.state, "idle");
      EXPECT_TRUE(e.transcript);
    } else {
      EXPECT_TRUE(e.state == "listening" || e.state == "stopping") << e.toJson();
      EXPECT_FALSE(e.message);
    }
  }
  EXPECT_GT(sessions, 10);
  EXPECT_EQ(std::count_if(events_.begin(), events_.end(), [](auto& e) { return e.final; }),
            sessions);

  // Recognition is still in order afterwards.
  events_.clear();
  input_->handle("start");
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
  input_->handle("start");
  EXPECT_EQ(events_, (std::vector{event("requesting"),
                                  event("error", "No usable microphone input was found.")}));
  EXPECT_EQ(input_->currentState(), SpeechInput::State::idle);
}

}  // namespace
}  // namespace orvelle::dictation
