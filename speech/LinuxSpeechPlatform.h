// What dictation permissions and recognizer availability mean on a Linux desktop.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "desktop/SpeechPlatform.h"
#include "speech/SphinxRecognizer.h"

namespace orvelle::speech {

// Speech recognition never leaves the device, so it needs no permission; and the Linux desktop
// has nothing to ask about the microphone (no microphone portal, no per-client access control
// in the sound server): a refused or missing device shows up as no input or a stream that
// does not start. Both are therefore authorized, and an answer, if asked, is a grant.
class LinuxPermissions final : public dictation::Permissions {
 public:
  dictation::SpeechAuthorization speechAuthorizationStatus() override;
  void requestSpeechAuthorization(
      std::function<void(dictation::SpeechAuthorization)> answer) override;
  dictation::MicrophoneAuthorization microphoneAuthorizationStatus() override;
  void requestMicrophoneAccess(std::function<void(bool granted)> answer) override;
};

// The language of a locale name as setlocale() or the LANG/LC_* variables give it
// ("de_DE.UTF-8" → "de", "pt_BR" → "pt", "sr@latin" → "sr"); "C" and "POSIX" and their
// variants are English. Empty for an empty name.
std::string localeLanguage(const std::string& localeName);

// The user's current speech language: the language of the messages locale in effect, or, when
// the program still runs in the "C" locale (setlocale was not called or the user's locale is
// not generated on this system), of LC_ALL, LC_MESSAGES or LANG, in the order POSIX gives them
// precedence.
std::string currentSpeechLanguage();

// A recognizer exists for the current speech language when an on-device model for it is
// installed (its files are present; nothing is loaded to tell); the only one Debian packages is
// US English. The recognizer is made once and kept: its model loads on its own thread with the
// first recognition task and stays loaded for every later session.
class LinuxSpeechRecognizerFactory final : public dictation::SpeechRecognizerFactory {
 public:
  LinuxSpeechRecognizerFactory();
  // For tests: the model to use for English and a fixed speech language.
  LinuxSpeechRecognizerFactory(SphinxModel englishModel, std::string language);

  std::shared_ptr<dictation::SpeechRecognizer> makeRecognizer() override;

 private:
  SphinxModel englishModel_;
  std::string language_;  // empty: read the locale at each call
  std::mutex mutex_;
  std::shared_ptr<SphinxRecognizer> recognizer_;
};

}  // namespace orvelle::speech
