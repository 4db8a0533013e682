// The main queue and one-shot timers on the main loop. All state of the application lives on
// the main thread; other threads hand plain values to it through post().
#pragma once

#include <functional>
#include <memory>

namespace orvelle {

class Timer {
 public:
  virtual ~Timer() = default;
  // The fire callback will not run after this returns. Harmless on a fired timer.
  virtual void invalidate() = 0;
};

class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Callable from any thread; runs `step` later on the main thread, in posting order.
  virtual void post(std::function<void()> step) = 0;
  // A one-shot timer on the main loop; `fire` runs once on the main thread after `seconds`.
  virtual std::unique_ptr<Timer> scheduleTimer(double seconds, std::function<void()> fire) = 0;
};

}  // namespace orvelle
