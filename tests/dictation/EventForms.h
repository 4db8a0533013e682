// The forms a dictation event may take, checked on its JSON text: which keys go with which
// state word, which messages exist, and that "final" is never anything but true.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <string>

#include "dictation/DictationEvent.h"
#include "dictation/DictationTexts.h"

namespace orvelle::dictation::forms {

inline const std::set<std::string> kUnavailableMessages = {
    texts::kMicrophoneBlocked,
    texts::kSpeechBlocked,
    texts::kLanguageUnsupported,
    texts::kRecognitionBusy,
    texts::kSpeechPermissionUnavailable,
    texts::kSpeechPermissionRefused,
    texts::kMicrophonePermissionUnavailable,
    texts::kMicrophonePermissionRefused,
    texts::kRecognitionUnavailable,
};
// "error" without a transcript: recording failed to begin.
inline const std::set<std::string> kStartErrorMessages = {texts::kNoInput, texts::kEngineFailed};
// "error" with "transcript" and "final": the session broke off while running.
inline const std::set<std::string> kBrokenOffMessages = {texts::kRecognitionEnded,
                                                         texts::kInputChanged};

// The controller's state as its events announce it, which is all the page knows of it: "ready",
// "idle", "unavailable" and "error" leave it idle. An outside cancel() ends a session silently.
enum class Announced { idle, requesting, listening, stopping };

inline Announced announcedBy(const DictationEvent& event) {
  if (event.state == "requesting") return Announced::requesting;
  if (event.state == "listening") return Announced::listening;
  if (event.state == "stopping") return Announced::stopping;
  return Announced::idle;
}

inline ::testing::AssertionResult hasEventForm(const DictationEvent& event) {
  const std::string text = event.toJson();
  // With exceptions turned off, malformed text yields a discarded value, which is not an object
  // and so fails at the next test.
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  auto fail = [&] { return ::testing::AssertionFailure() << "not an event form: " << text; };
  // Presence is tested before the lookup because a const json must not be indexed by a key it
  // lacks.
  if (!json.is_object() || !json.contains("state") || !json["state"].is_string()) return fail();
  std::set<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.insert(key);
  if (json.contains("message") && !json["message"].is_string()) return fail();
  if (json.contains("transcript") && !json["transcript"].is_string()) return fail();
  if (json.contains("final") && json["final"] != true) return fail();

  const std::string state = json["state"];
  using Keys = std::set<std::string>;
  const Keys only = {"state"};
  const Keys withTranscript = {"state", "transcript"};
  const Keys ending = {"state", "transcript", "final"};
  const Keys withMessage = {"state", "message"};
  const Keys brokenOff = {"state", "message", "transcript", "final"};
  // Stays false for a state word that none of the branches knows.
  bool ok = false;
  if (state == "ready" || state == "requesting") {
    ok = keys == only;
  } else if (state == "listening" || state == "stopping") {
    ok = keys == only || keys == withTranscript;
  } else if (state == "idle") {
    ok = keys == only || keys == ending;
  } else if (state == "unavailable") {
    ok = keys == withMessage && kUnavailableMessages.count(json["message"]) == 1;
  } else if (state == "error") {
    // Each error form has its own messages: "No usable microphone input was found." together with
    // "transcript" and "final" fails both halves. The key set is compared first, so the message is
    // looked up only when it is there.
    ok = (keys == withMessage && kStartErrorMessages.count(json["message"]) == 1) ||
         (keys == brokenOff && kBrokenOffMessages.count(json["message"]) == 1);
  }
  return ok ? ::testing::AssertionSuccess() : fail();
}

}  // namespace orvelle::dictation::forms

namespace orvelle::dictation {
// Readable failures: events print as their JSON.
inline void PrintTo(const DictationEvent& event, std::ostream* out) { *out << event.toJson(); }
}  // namespace orvelle::dictation
