// The decoder with PocketSphinx's default search passes, which dictation does not use (see
// speech/SphinxDecoder.h): the benchmark's baseline. It runs as speech::SphinxDecoder does,
// configured the library's default way.
#pragma once

#include <memory>

#include "speech/SphinxDecoder.h"
#include "speech/SphinxModel.h"

namespace orvelle::bench {

class DefaultSearchDecoder final : public speech::SphinxDecoder {
 public:
  // Null when the model cannot be used. The library's own log is off.
  static std::unique_ptr<DefaultSearchDecoder> load(const speech::SphinxModel& model);

 private:
  using SphinxDecoder::SphinxDecoder;
};

}  // namespace orvelle::bench
