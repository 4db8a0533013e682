// One dictation event: "state" always; "message", "transcript" and "final" only where they
// apply. "final" is either absent or true.
#pragma once

#include <optional>
#include <string>

namespace orvelle::dictation {

struct DictationEvent {
  std::string state;
  std::optional<std::string> message;
  std::optional<std::string> transcript;
  bool final = false;  // when true the event carries "final": true; otherwise no "final" key

  // The event as a JSON object text, e.g. {"state":"idle","transcript":"","final":true}.
  std::string toJson() const;

  friend bool operator==(const DictationEvent&, const DictationEvent&) = default;
};

}  // namespace orvelle::dictation
