// A PocketSphinx decoder for one installed model. PocketSphinx 0.8 (with sphinxbase) and 5.x
// (without) decode the same way but are configured, and silenced, differently: the build
// compiles SphinxDecoder08.cpp or SphinxDecoder5.cpp for the release it finds, which make the
// decoder; SphinxDecoder.cpp runs it with the calls both releases share. A decoder is used on
// one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "speech/SphinxModel.h"

struct ps_decoder_s;

namespace orvelle::speech {

// Dictation runs the forward tree search only.
//
// PocketSphinx decodes in up to three passes: the forward tree search, which runs while audio
// arrives and yields the partial hypotheses, and two passes that run only at the end of the
// utterance over everything heard so far (a flat-lexicon forward search and a best-path search
// of the word lattice). Their cost grows with the utterance's length, and all of it falls
// between the end of audio and the final result. Measured with bench/DictationBench.cpp on
// Debian 12, en-us model, two cores (bench/RESULTS.md):
//   - default passes: end of audio → final 0.06 s for 2.8 s of speech, 1.4 s for 60 s of a
//     repeated command, 2.7–3.4 s for 60 s of read speech: at or past the 3-second grace;
//   - forward tree only: 0.005–0.02 s whatever the length, real-time factor 0.12–0.19, the
//     same exact transcripts of the short test recordings, and fewer word errors on the
//     LibriVox sentences of Debian's test data (22.5 % against 31 %).
// PocketSphinx 5.1 (Debian testing) measured the same way: 3.3 s against 0.06 s after 60 s of
// read speech, 22 word errors in 101 against 28 with the default passes, which also hear "go
// forward ten years". A side effect users see: the final transcript is the last partial one
// completed; it never jumps to a different wording.

// The PocketSphinx release the build uses, as Debian names it ("0.8+5prealpha", "5.1.1").
std::string sphinxVersion();

class SphinxDecoder {
 public:
  // Loads the model. Null when it cannot be used: a file missing or unreadable, or not what it
  // should be. The library's own log is off, so nothing reaches the terminal either way.
  static std::unique_ptr<SphinxDecoder> load(const SphinxModel& model);
  SphinxDecoder(const SphinxDecoder&) = delete;
  SphinxDecoder& operator=(const SphinxDecoder&) = delete;

  // One utterance: start, the audio in any number of pieces (16 kHz mono), end. Each returns
  // false when the decoder refused.
  bool startUtterance();
  bool process(const int16_t* samples, size_t count);
  bool endUtterance();
  // The best hypothesis so far, after endUtterance the final one; empty when nothing was
  // recognised, nullopt when the decoder has none to give.
  std::optional<std::string> hypothesis();

 protected:
  struct Free {
    void operator()(ps_decoder_s* decoder) const;
  };
  using Handle = std::unique_ptr<ps_decoder_s, Free>;
  // Runs `decoder`, configured by whoever made it (load() here, another configuration in a
  // derived class); never null.
  explicit SphinxDecoder(Handle decoder) : decoder_(std::move(decoder)) {}

 private:
  Handle decoder_;
};

}  // namespace orvelle::speech
