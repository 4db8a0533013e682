// The owning signal connection: the handler runs while the handle lives, never after it, and an
// object that goes first leaves the handle nothing to do.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <utility>

#include "glib/GObjectPtr.h"
#include "glib/SignalConnection.h"

namespace orvelle {
namespace {

// "notify" of a GSimpleAction's "enabled", counted.
void countNotify(GObject*, GParamSpec*, gpointer count) { ++*static_cast<int*>(count); }

SignalConnection watch(GSimpleAction* action, int& count) {
  return connectSignal(action, "notify::enabled", G_CALLBACK(countNotify), &count);
}

class SignalConnectionTest : public testing::Test {
 protected:
  // A critical (a handler disconnected twice, or on an object already gone) fails the test.
  void SetUp() override {
    previous = g_log_set_always_fatal(static_cast<GLogLevelFlags>(
        G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_ERROR));
  }
  void TearDown() override { g_log_set_always_fatal(previous); }
  void toggle() {
    g_simple_action_set_enabled(action.get(), FALSE);
    g_simple_action_set_enabled(action.get(), TRUE);
  }
  GLogLevelFlags previous{};
  GObjectPtr<GSimpleAction> action{g_simple_action_new("a", nullptr)};
};

TEST_F(SignalConnectionTest, TheHandlerRunsUntilTheHandleGoes) {
  int count = 0;
  {
    const SignalConnection connection = watch(action.get(), count);
    toggle();
    EXPECT_EQ(count, 2);
  }
  toggle();
  EXPECT_EQ(count, 2);
}

TEST_F(SignalConnectionTest, AMovedConnectionIsOwnedOnceAndDisconnectedOnce) {
  int count = 0;
  SignalConnection first = watch(action.get(), count);
  SignalConnection second = std::move(first);
  first.disconnect();  // nothing left in it
  toggle();
  EXPECT_EQ(count, 2);
  SignalConnection third;
  third = std::move(second);
  second = SignalConnection();
  toggle();
  EXPECT_EQ(count, 4);
  third.disconnect();
  third.disconnect();
  toggle();
  EXPECT_EQ(count, 4);
}

TEST_F(SignalConnectionTest, AnObjectThatGoesFirstLeavesNothingToDisconnect) {
  int count = 0;
  SignalConnection connection = watch(action.get(), count);
  action.reset();
  connection.disconnect();
  SignalConnection moved = std::move(connection);
}

}  // namespace
}  // namespace orvelle
