// MainLoop on the default GLib main context: the thread that runs it is the main thread.
#pragma once

#include "desktop/MainLoop.h"

namespace orvelle {

class GlibMainLoop final : public MainLoop {
 public:
  void post(std::function<void()> step) override;
  std::unique_ptr<Timer> scheduleTimer(double seconds, std::function<void()> fire) override;
};

}  // namespace orvelle
