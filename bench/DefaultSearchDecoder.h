// The decoder with PocketSphinx's default search passes, which dictation does not use (see
// speech/SphinxDecoder.h): the benchmark's baseline. The same calls as speech/SphinxDecoder.h,
// so that code written for one runs the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "speech/SphinxModel.h"

struct ps_decoder_s;

namespace orvelle::bench {

class DefaultSearchDecoder {
 public:
  // Null when the model cannot be used. The library's own log is off.
  static std::unique_ptr<DefaultSearchDecoder> load(const speech::SphinxModel& model);

  bool startUtterance();
  bool process(const int16_t* samples, size_t count);
  bool endUtterance();
  std::optional<std::string> hypothesis();

 private:
  struct Free {
    void operator()(ps_decoder_s* decoder) const;
  };
  std::unique_ptr<ps_decoder_s, Free> decoder_;
};

}  // namespace orvelle::bench
