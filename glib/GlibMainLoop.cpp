#include "glib/GlibMainLoop.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "glib/CallbackData.h"

namespace orvelle {
namespace {

using Step = CallbackData<std::function<void()>>;

gboolean runStep(gpointer data) {
  Step::of(data)();
  return G_SOURCE_REMOVE;
}

class GlibTimer final : public Timer {
 public:
  GlibTimer(double seconds, std::function<void()> fire) : fire_(std::move(fire)) {
    const auto ms = static_cast<guint>(std::lround(std::max(0.0, seconds) * 1000));
    source_ = g_timeout_add_full(G_PRIORITY_DEFAULT, ms, &GlibTimer::onFire, this, nullptr);
  }
  ~GlibTimer() override { invalidate(); }

  void invalidate() override {
    if (source_ != 0) g_source_remove(source_);
    source_ = 0;
  }

 private:
  static gboolean onFire(gpointer data) {
    auto* self = static_cast<GlibTimer*>(data);
    self->source_ = 0;  // one-shot: the source ends with this call
    // The callback may destroy this timer (by scheduling another); move it out first.
    std::function<void()> fire = std::move(self->fire_);
    fire();
    return G_SOURCE_REMOVE;
  }

  std::function<void()> fire_;
  guint source_ = 0;
};

}  // namespace

void GlibMainLoop::post(std::function<void()> step) {
  // g_idle_add_full on the default context is safe from any thread and keeps posting order.
  g_idle_add_full(G_PRIORITY_DEFAULT, runStep, Step::make(std::move(step)), Step::destroy);
}

std::unique_ptr<Timer> GlibMainLoop::scheduleTimer(double seconds, std::function<void()> fire) {
  return std::make_unique<GlibTimer>(seconds, std::move(fire));
}

}  // namespace orvelle
