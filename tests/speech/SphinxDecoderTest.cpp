// The decoder of the PocketSphinx release this build found (0.8 or 5.x), with Debian's real
// en-us model, fed real recordings from Debian's test data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <vector>

#include "bench/DefaultSearchDecoder.h"
#include "speech/SphinxDecoder.h"
#include "tests/speech/TestRecordings.h"

namespace orvelle::speech {
namespace {

using testdata::kTestData;
using testdata::readRaw;

// One utterance in 1024-frame pieces, as the capture tap delivers them; the hypotheses seen
// on the way (changes only) and the final one.
struct Decoded {
  std::vector<std::string> partial;
  std::optional<std::string> final;
};

template <typename Decoder>
Decoded decode(Decoder& decoder, const std::vector<int16_t>& samples) {
  Decoded decoded;
  EXPECT_TRUE(decoder.startUtterance());
  for (size_t at = 0; at < samples.size(); at += 1024) {
    EXPECT_TRUE(decoder.process(samples.data() + at, std::min<size_t>(1024, samples.size() - at)));
    const std::string now = decoder.hypothesis().value_or("");
    if (!now.empty() && (decoded.partial.empty() || decoded.partial.back() != now)) {
      decoded.partial.push_back(now);
    }
  }
  EXPECT_TRUE(decoder.endUtterance());
  decoded.final = decoder.hypothesis();
  return decoded;
}

// Dictation's search, the forward tree alone, recognises the test recordings exactly with both
// releases, and its final hypothesis is the last partial one. The decoder's default passes
// (only the benchmark uses them, bench/DefaultSearchDecoder.h) differ between the releases: 5.1
// hears "go forward ten years".
template <typename Decoder>
void recogniseTheRecordingsUtteranceAfterUtterance(bool exactly) {
  struct Recording {
    const char* file;
    const char* transcript;
  };
  std::unique_ptr<Decoder> decoder = Decoder::load(SphinxModel::debianUsEnglish());
  ASSERT_NE(decoder, nullptr);
  for (const Recording& recording :
       {Recording{"goforward.raw", "go forward ten meters"},
        Recording{"tidigits/dhd.2934z.raw", "two nine three four zero"},
        Recording{"goforward.raw", "go forward ten meters"}}) {
    SCOPED_TRACE(recording.file);
    const Decoded decoded = decode(*decoder, readRaw(kTestData + recording.file));
    // Partial hypotheses come while the audio arrives.
    ASSERT_GE(decoded.partial.size(), 2u);
    ASSERT_TRUE(decoded.final);
    if (exactly) {
      EXPECT_EQ(decoded.final, recording.transcript);
      EXPECT_EQ(decoded.partial.back(), recording.transcript);
    } else {
      EXPECT_FALSE(decoded.final->empty());
    }
  }
}

TEST(SphinxDecoderTest, RecognisesTheRecordingsExactlyUtteranceAfterUtterance) {
  {
    SCOPED_TRACE("forward tree only");
    recogniseTheRecordingsUtteranceAfterUtterance<SphinxDecoder>(true);
  }
  {
    SCOPED_TRACE("all passes");
    recogniseTheRecordingsUtteranceAfterUtterance<bench::DefaultSearchDecoder>(false);
  }
}

TEST(SphinxDecoderTest, SilenceAndAnUtteranceWithoutAudioRecogniseNothing) {
  std::unique_ptr<SphinxDecoder> decoder = SphinxDecoder::load(SphinxModel::debianUsEnglish());
  ASSERT_NE(decoder, nullptr);
  const Decoded silence = decode(*decoder, std::vector<int16_t>(16000 * 2, 0));
  EXPECT_TRUE(silence.partial.empty());
  EXPECT_EQ(silence.final.value_or(""), "");
  const Decoded nothing = decode(*decoder, {});
  EXPECT_EQ(nothing.final.value_or(""), "");
  // And the decoder still works afterwards.
  EXPECT_EQ(decode(*decoder, readRaw(kTestData + "goforward.raw")).final, "go forward ten meters");
}

// A model folder whose files are links to the installed model's, except those replaced.
class ModelCopy {
 public:
  ModelCopy() {
    char pattern[] = "/tmp/orvelle-model-XXXXXX";
    EXPECT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    const SphinxModel installed = SphinxModel::debianUsEnglish();
    model_ = {root_ + "/acoustic", root_ + "/language.lm.bin", root_ + "/words.dict"};
    std::filesystem::create_directory(model_.acousticModel);
    for (const auto& entry : std::filesystem::directory_iterator(installed.acousticModel)) {
      std::filesystem::create_symlink(
          entry.path(), model_.acousticModel + "/" + entry.path().filename().string());
    }
    std::filesystem::create_symlink(installed.languageModel, model_.languageModel);
    std::filesystem::create_symlink(installed.dictionary, model_.dictionary);
  }
  ~ModelCopy() { std::filesystem::remove_all(root_); }

  // Replaces a file of the copy with `bytes`.
  void replace(const std::string& path, const std::string& bytes) {
    std::filesystem::remove(path);
    std::ofstream(path, std::ios::binary) << bytes;
  }
  const SphinxModel& model() const { return model_; }

 private:
  std::string root_;
  SphinxModel model_;
};

std::string leadingBytes(const std::string& path, size_t count) {
  std::ifstream file(path, std::ios::binary);
  std::string bytes(count, '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<size_t>(file.gcount()));
  return bytes;
}

// Faults the decoder reports. Not among them: an acoustic model definition (mdef) that is not
// one, on which both releases end the whole process (the library calls exit()); and a binary
// language model cut short, which 0.8 reads past the end of its buffer before it gives up
// (AddressSanitizer stops there).
TEST(SphinxDecoderTest, AModelThatCannotBeUsedGivesNoDecoder) {
  const std::string audio = leadingBytes(kTestData + "goforward.raw", 1 << 20);
  struct Fault {
    const char* what;
    std::function<void(ModelCopy&)> make;
  };
  for (const Fault& fault : std::vector<Fault>{
           {"language model missing",
            [](ModelCopy& copy) { std::filesystem::remove(copy.model().languageModel); }},
           {"language model is audio",
            [&](ModelCopy& copy) { copy.replace(copy.model().languageModel, audio); }},
           {"acoustic model's means missing",
            [](ModelCopy& copy) {
              std::filesystem::remove(copy.model().acousticModel + "/means");
            }},
           {"dictionary missing",
            [](ModelCopy& copy) { std::filesystem::remove(copy.model().dictionary); }},
       }) {
    SCOPED_TRACE(fault.what);
    ModelCopy copy;
    fault.make(copy);
    EXPECT_EQ(SphinxDecoder::load(copy.model()), nullptr);
  }
  // The copy itself is a usable model: the faults above are what fails.
  ModelCopy intact;
  EXPECT_NE(SphinxDecoder::load(intact.model()), nullptr);
}

// The library would write its log to standard error; a desktop application's terminal, or the
// session's journal, gets none of it.
TEST(SphinxDecoderTest, TheLibraryWritesNothingToTheTerminal) {
  char path[] = "/tmp/orvelle-stderr-XXXXXX";
  const int capture = mkstemp(path);
  ASSERT_GE(capture, 0);
  std::fflush(stdout);
  std::fflush(stderr);
  const int savedOut = dup(STDOUT_FILENO), savedErr = dup(STDERR_FILENO);
  dup2(capture, STDOUT_FILENO);
  dup2(capture, STDERR_FILENO);
  std::optional<std::string> transcript;
  {
    SphinxModel broken = SphinxModel::debianUsEnglish();
    broken.languageModel = kTestData + "goforward.raw";
    const bool brokenLoaded = SphinxDecoder::load(broken) != nullptr;
    std::unique_ptr<SphinxDecoder> decoder = SphinxDecoder::load(SphinxModel::debianUsEnglish());
    if (decoder != nullptr && !brokenLoaded) {
      transcript = decode(*decoder, readRaw(kTestData + "goforward.raw")).final;
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(savedOut, STDOUT_FILENO);
  dup2(savedErr, STDERR_FILENO);
  close(savedOut);
  close(savedErr);
  close(capture);
  const std::string written = leadingBytes(path, 4096);
  unlink(path);
  EXPECT_EQ(transcript, "go forward ten meters");
  EXPECT_EQ(written, "");
}

}  // namespace
}  // namespace orvelle::speech
