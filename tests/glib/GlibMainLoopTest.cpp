// The main loop adapter on GLib's default context, which the audio engine's notifications and
// the controller's results and timers go through.
#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "glib/GlibMainLoop.h"

namespace orvelle {
namespace {

// Polls without blocking and sleeps a millisecond whenever nothing was ready, so `done` is read
// again soon after the last step. Running out of time is not reported; the caller's own
// expectations have to show it.
template <typename Done>
void runMainLoop(double seconds, Done done) {
  const gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
  while (!done() && g_get_monotonic_time() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
}

TEST(GlibMainLoopTest, StepsPostedFromAnyThreadRunOnTheMainThreadInPostingOrder) {
  GlibMainLoop loop;
  const std::thread::id mainThread = std::this_thread::get_id();
  constexpr int kThreads = 4, kSteps = 500;
  std::vector<std::vector<int>> seen(kThreads);  // touched on the main thread only
  int onOtherThreads = 0;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kSteps; ++i) {
        loop.post([&, t, i] {
          if (std::this_thread::get_id() != mainThread) ++onOtherThreads;
          seen[t].push_back(i);
        });
      }
    });
  }
  // With the posters joined, all 2000 steps have been handed over before this thread turns the
  // loop. A step that ran inside `post` would have run on a poster's thread and been counted.
  for (std::thread& poster : posters) poster.join();
  runMainLoop(10, [&] {
    for (const auto& steps : seen) {
      if (steps.size() < kSteps) return false;
    }
    return true;
  });
  EXPECT_EQ(onOtherThreads, 0);
  for (const auto& steps : seen) {
    ASSERT_EQ(steps.size(), static_cast<size_t>(kSteps));
    // Order is checked for one poster at a time, since how the four threads interleave is not
    // fixed.
    for (int i = 0; i < kSteps; ++i) EXPECT_EQ(steps[i], i);
  }
}

TEST(GlibMainLoopTest, ATimerFiresOnceAfterItsIntervalUnlessInvalidated) {
  GlibMainLoop loop;
  int fired = 0, invalidatedFired = 0, droppedFired = 0;
  const gint64 begin = g_get_monotonic_time();
  gint64 firedAt = 0;
  auto timer = loop.scheduleTimer(0.05, [&] {
    ++fired;
    firedAt = g_get_monotonic_time();
  });
  auto invalidated = loop.scheduleTimer(0.01, [&] { ++invalidatedFired; });
  invalidated->invalidate();
  auto dropped = loop.scheduleTimer(0.01, [&] { ++droppedFired; });
  dropped.reset();
  // The condition is never true, so the loop runs the full 0.3 s and a second firing of the 0.05 s
  // timer would be counted.
  runMainLoop(0.3, [] { return false; });
  EXPECT_EQ(fired, 1);
  // GLib's monotonic clock counts microseconds, so 0.05 s is 50 * 1000.
  EXPECT_GE(firedAt - begin, 50 * 1000);
  EXPECT_EQ(invalidatedFired, 0);
  EXPECT_EQ(droppedFired, 0);
  timer->invalidate();  // harmless on a fired timer
}

TEST(GlibMainLoopTest, ATimerMayReplaceItselfFromItsOwnCallback) {
  GlibMainLoop loop;
  std::unique_ptr<Timer> timer;
  int rounds = 0;
  std::function<void()> again = [&] {
    if (++rounds < 3) timer = loop.scheduleTimer(0, again);  // destroys the firing timer
  };
  timer = loop.scheduleTimer(0, again);
  runMainLoop(2, [&] { return rounds == 3; });
  EXPECT_EQ(rounds, 3);
}

}  // namespace
}  // namespace orvelle
