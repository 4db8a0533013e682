#include "speech/SphinxDecoder.h"

#include <pocketsphinx.h>
#include <unistd.h>

namespace orvelle::speech {

SphinxModel SphinxModel::debianUsEnglish() {
  const std::string root = "/usr/share/pocketsphinx/model/en-us";
  return {root + "/en-us", root + "/en-us.lm.bin", root + "/cmudict-en-us.dict"};
}

namespace {
bool isReadable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }
}  // namespace

bool SphinxModel::isInstalled() const {
  return isReadable(acousticModel + "/mdef") && isReadable(acousticModel + "/means") &&
         isReadable(languageModel) && isReadable(dictionary);
}

SphinxDecoder::~SphinxDecoder() { ps_free(decoder_); }

bool SphinxDecoder::startUtterance() { return ps_start_utt(decoder_) >= 0; }

bool SphinxDecoder::process(const int16_t* samples, size_t count) {
  return ps_process_raw(decoder_, samples, count, 0, 0) >= 0;
}

bool SphinxDecoder::endUtterance() { return ps_end_utt(decoder_) >= 0; }

std::optional<std::string> SphinxDecoder::hypothesis() {
  int32 score = 0;
  const char* text = ps_get_hyp(decoder_, &score);
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace orvelle::speech
