// The decoder on PocketSphinx 5, configured through its own configuration object.
#include <pocketsphinx.h>

#include "speech/SphinxDecoder.h"

namespace orvelle::speech {

std::string sphinxVersion() { return ORVELLE_POCKETSPHINX_VERSION; }

std::unique_ptr<SphinxDecoder> SphinxDecoder::load(const SphinxModel& model, DecoderPasses passes) {
  // The library logs to standard error unless told otherwise; the application writes no log
  // of it.
  err_set_logfp(nullptr);
  ps_config_t* config = ps_config_init(nullptr);
  if (config == nullptr) return nullptr;
  bool configured = ps_config_set_str(config, "hmm", model.acousticModel.c_str()) != nullptr &&
                    ps_config_set_str(config, "lm", model.languageModel.c_str()) != nullptr &&
                    ps_config_set_str(config, "dict", model.dictionary.c_str()) != nullptr;
  if (configured && passes == DecoderPasses::forwardOnly) {
    configured = ps_config_set_bool(config, "fwdflat", FALSE) != nullptr &&
                 ps_config_set_bool(config, "bestpath", FALSE) != nullptr;
  }
  ps_decoder_t* decoder = configured ? ps_init(config) : nullptr;
  ps_config_free(config);  // the decoder keeps its own reference
  if (decoder == nullptr) return nullptr;
  return std::unique_ptr<SphinxDecoder>(new SphinxDecoder(decoder));
}

}  // namespace orvelle::speech
