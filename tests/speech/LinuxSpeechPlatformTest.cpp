#include <gtest/gtest.h>

#include <cstdlib>

#include "speech/LinuxSpeechPlatform.h"

namespace orvelle::speech {
namespace {

using dictation::MicrophoneAuthorization;
using dictation::SpeechAuthorization;

TEST(LinuxPermissionsTest, BothAuthorizedAndAskingGrants) {
  LinuxPermissions permissions;
  EXPECT_EQ(permissions.speechAuthorizationStatus(), SpeechAuthorization::authorized);
  EXPECT_EQ(permissions.microphoneAuthorizationStatus(), MicrophoneAuthorization::authorized);
  int answers = 0;
  permissions.requestSpeechAuthorization([&](SpeechAuthorization status) {
    EXPECT_EQ(status, SpeechAuthorization::authorized);
    ++answers;
  });
  permissions.requestMicrophoneAccess([&](bool granted) {
    EXPECT_TRUE(granted);
    ++answers;
  });
  EXPECT_EQ(answers, 2);
}

TEST(LocaleLanguageTest, LanguageOfALocaleName) {
  const std::pair<const char*, const char*> cases[] = {
      {"en_US.UTF-8", "en"},
      {"en_GB", "en"},
      {"de_DE.UTF-8", "de"},
      {"pt_BR", "pt"},
      {"sr_RS@latin", "sr"},
      {"fr", "fr"},
      {"C", "en"},
      {"C.UTF-8", "en"},
      {"POSIX", "en"},
      {"ja_JP.eucJP", "ja"},
      {"", ""},
  };
  for (const auto& [name, language] : cases) EXPECT_EQ(localeLanguage(name), language) << name;
}

// The test program runs in the "C" locale, so the variables decide, in POSIX order.
TEST(LocaleLanguageTest, TheUsersVariablesDecideInTheCLocale) {
  struct Case {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* language;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "en"},       {nullptr, nullptr, "de_DE.UTF-8", "de"},
      {nullptr, "en_US.UTF-8", "de_DE", "en"}, {"fr_FR", "en_US", "de_DE", "fr"},
      {"", nullptr, "C.UTF-8", "en"},          {nullptr, nullptr, "POSIX", "en"},
  };
  auto set = [](const char* name, const char* value) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  };
  for (const Case& c : cases) {
    set("LC_ALL", c.lcAll);
    set("LC_MESSAGES", c.lcMessages);
    set("LANG", c.lang);
    EXPECT_EQ(currentSpeechLanguage(), c.language)
        << (c.lcAll ? c.lcAll : "-") << " " << (c.lcMessages ? c.lcMessages : "-") << " "
        << (c.lang ? c.lang : "-");
  }
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  unsetenv("LANG");
}

TEST(LinuxSpeechRecognizerFactoryTest, ARecognizerOnlyForEnglishWithTheModelInstalled) {
  SphinxModel missing = SphinxModel::debianUsEnglish();
  missing.dictionary = "/nonexistent/cmudict-en-us.dict";

  EXPECT_EQ(LinuxSpeechRecognizerFactory(SphinxModel::debianUsEnglish(), "de").makeRecognizer(),
            nullptr);
  EXPECT_EQ(LinuxSpeechRecognizerFactory(missing, "en").makeRecognizer(), nullptr);

  LinuxSpeechRecognizerFactory english(SphinxModel::debianUsEnglish(), "en");
  std::shared_ptr<dictation::SpeechRecognizer> first = english.makeRecognizer();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->supportsOnDeviceRecognition());
  EXPECT_TRUE(first->isAvailable());
  EXPECT_EQ(english.makeRecognizer(), first)
      << "the recognizer, and with it its model, is kept for later sessions";
}

}  // namespace
}  // namespace orvelle::speech
