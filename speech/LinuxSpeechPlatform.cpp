/*
 * Grants permission requests at once and hands out one shared speech recognizer while the language
 * is English and the English model is installed. The language is the one fixed at construction or,
 * if that is empty, is worked out at each call from the messages locale, with the environment as
 * fallback. The recognizer is made on the first call that passes both checks and is returned again
 * by later ones.
 */
#include "speech/LinuxSpeechPlatform.h"

#include <clocale>
#include <cstdlib>
#include <utility>

namespace orvelle::speech {

using dictation::MicrophoneAuthorization;
using dictation::SpeechAuthorization;

SpeechAuthorization LinuxPermissions::speechAuthorizationStatus() {
  return SpeechAuthorization::authorized;
}

void LinuxPermissions::requestSpeechAuthorization(std::function<void(SpeechAuthorization)> answer) {
  // The answer runs inside this call, before the request returns.
  answer(SpeechAuthorization::authorized);
}

MicrophoneAuthorization LinuxPermissions::microphoneAuthorizationStatus() {
  return MicrophoneAuthorization::authorized;
}

void LinuxPermissions::requestMicrophoneAccess(std::function<void(bool granted)> answer) {
  answer(true);
}

std::string localeLanguage(const std::string& localeName) {
  // Without a separator the whole name is kept. "C.UTF-8" is cut to "C" and so counts as English.
  const std::string language = localeName.substr(0, localeName.find_first_of("_.@"));
  if (language == "C" || language == "POSIX") return "en";
  return language;
}

namespace {

std::string environmentLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // An empty variable counts as unset, so an empty LC_ALL lets the next name decide.
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "C";
}

}  // namespace

std::string currentSpeechLanguage() {
  // A null locale only queries the setting and changes nothing.
  const char* inEffect = std::setlocale(LC_MESSAGES, nullptr);
  const std::string language = localeLanguage(inEffect != nullptr ? inEffect : "C");
  if (language != "en") return language;
  // English may only mean the "C" locale of a program that has not adopted the user's locale
  // (or whose locale is not generated here): the user's own setting decides.
  return localeLanguage(environmentLocale());
}

LinuxSpeechRecognizerFactory::LinuxSpeechRecognizerFactory()
    : englishModel_(SphinxModel::debianUsEnglish()) {}

LinuxSpeechRecognizerFactory::LinuxSpeechRecognizerFactory(SphinxModel englishModel,
                                                           std::string language)
    : englishModel_(std::move(englishModel)), language_(std::move(language)) {}

std::shared_ptr<dictation::SpeechRecognizer> LinuxSpeechRecognizerFactory::makeRecognizer() {
  const std::string language = language_.empty() ? currentSpeechLanguage() : language_;
  // Checked before the kept recognizer is looked at, so after a change of language the result is
  // null even if one exists.
  if (language != "en" || !englishModel_.isInstalled()) return nullptr;
  // Covers both the test and the creation, so two threads cannot each make a recognizer.
  std::lock_guard lock(mutex_);
  if (!recognizer_) recognizer_ = std::make_shared<SphinxRecognizer>(englishModel_);
  return recognizer_;
}

}  // namespace orvelle::speech
