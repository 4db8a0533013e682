#include "dictation/DictationEvent.h"

#include <nlohmann/json.hpp>

namespace orvelle::dictation {

std::string DictationEvent::toJson() const {
  nlohmann::ordered_json event;
  event["state"] = state;
  if (message) event["message"] = *message;
  if (transcript) event["transcript"] = *transcript;
  if (final) event["final"] = true;
  // Replace rather than throw on text that is not UTF-8; recognizers only produce UTF-8.
  return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace orvelle::dictation
