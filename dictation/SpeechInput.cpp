#include "dictation/SpeechInput.h"

#include <utility>

namespace orvelle::dictation {

SpeechInput::SpeechInput(SpeechPlatform platform, Publish publish)
    : platform_(platform), publish(std::move(publish)) {}

void SpeechInput::handle(const std::string&) {}

void SpeechInput::cancel() {}

}  // namespace orvelle::dictation
