// The dictation controller. (Placeholder until the controller lands: it accepts the commands
// and reports dictation as unavailable.)
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "dictation/DictationEvent.h"
#include "dictation/SpeechPlatform.h"

namespace orvelle::dictation {

class SpeechInput : public std::enable_shared_from_this<SpeechInput> {
 public:
  using Publish = std::function<void(const DictationEvent&)>;
  SpeechInput(SpeechPlatform platform, Publish publish);
  SpeechInput(const SpeechInput&) = delete;
  SpeechInput& operator=(const SpeechInput&) = delete;

  void handle(const std::string& command);
  void cancel();

 private:
  SpeechPlatform platform_;
  Publish publish;
};

}  // namespace orvelle::dictation
