/*
 * Runs utterances on the loaded decoder, turning PocketSphinx's negative results into false; audio
 * goes in between startUtterance and endUtterance.
 */
#include "speech/SphinxDecoder.h"

#include <pocketsphinx.h>

namespace orvelle::speech {

void SphinxDecoder::Free::operator()(ps_decoder_s* decoder) const { ps_free(decoder); }

bool SphinxDecoder::startUtterance() { return ps_start_utt(decoder_.get()) >= 0; }

bool SphinxDecoder::process(const int16_t* samples, size_t count) {
  // The zeros mean that the search is not put off and that these samples are not the whole
  // utterance.
  return ps_process_raw(decoder_.get(), samples, count, 0, 0) >= 0;
}

bool SphinxDecoder::endUtterance() { return ps_end_utt(decoder_.get()) >= 0; }

std::optional<std::string> SphinxDecoder::hypothesis() {
  int32 score = 0;
  const char* text = ps_get_hyp(decoder_.get(), &score);
  if (text == nullptr) return std::nullopt;
  // Copied, since the decoder owns the text.
  return std::string(text);
}

}  // namespace orvelle::speech
