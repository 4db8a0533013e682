// The messages the dictation controller sends with its "unavailable" and "error" events, as the
// workbench page shows them to the user.
#pragma once

namespace orvelle::dictation::texts {

// "unavailable": dictation cannot begin.
inline constexpr const char* kMicrophoneBlocked =
    "Allow orvelle to use the microphone in System Settings to dictate.";
inline constexpr const char* kSpeechBlocked =
    "Allow orvelle to use Speech Recognition in System Settings to dictate.";
inline constexpr const char* kLanguageUnsupported =
    "On-device dictation is unavailable for the current speech language.";
inline constexpr const char* kRecognitionBusy =
    "Speech Recognition is currently unavailable. Try again or type your question.";
inline constexpr const char* kSpeechPermissionUnavailable =
    "Speech Recognition permission is unavailable.";
inline constexpr const char* kSpeechPermissionRefused =
    "Speech Recognition permission was not granted.";
inline constexpr const char* kMicrophonePermissionUnavailable =
    "Microphone permission is unavailable.";
inline constexpr const char* kMicrophonePermissionRefused =
    "Microphone permission was not granted.";
inline constexpr const char* kRecognitionUnavailable =
    "On-device dictation is currently unavailable.";

// "error" without a transcript: recording failed to begin.
inline constexpr const char* kNoInput = "No usable microphone input was found.";
inline constexpr const char* kEngineFailed =
    "The microphone could not be started. Check the selected audio input.";

// "error" with the transcript so far: the session broke off while it ran.
inline constexpr const char* kRecognitionEnded =
    "Dictation ended unexpectedly. You can edit or finish your question by typing.";
inline constexpr const char* kInputChanged =
    "The audio input changed. Start dictation again or continue typing.";

}  // namespace orvelle::dictation::texts
