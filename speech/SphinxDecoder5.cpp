// The decoder on PocketSphinx 5, configured through its own configuration object.
#include <pocketsphinx.h>

#include "speech/SphinxDecoder.h"

namespace orvelle::speech {

namespace {
struct FreeConfiguration {
  void operator()(ps_config_t* config) const { ps_config_free(config); }
};
}  // namespace

std::string sphinxVersion() { return ORVELLE_POCKETSPHINX_VERSION; }

std::unique_ptr<SphinxDecoder> SphinxDecoder::load(const SphinxModel& model) {
  // The library logs to standard error unless told otherwise; the application writes no log
  // of it.
  err_set_logfp(nullptr);
  // The decoder keeps its own reference to the configuration.
  const std::unique_ptr<ps_config_t, FreeConfiguration> config(ps_config_init(nullptr));
  if (config == nullptr) return nullptr;
  const bool configured =
      ps_config_set_str(config.get(), "hmm", model.acousticModel.c_str()) != nullptr &&
      ps_config_set_str(config.get(), "lm", model.languageModel.c_str()) != nullptr &&
      ps_config_set_str(config.get(), "dict", model.dictionary.c_str()) != nullptr &&
      ps_config_set_bool(config.get(), "fwdflat", FALSE) != nullptr &&
      ps_config_set_bool(config.get(), "bestpath", FALSE) != nullptr;
  if (!configured) return nullptr;
  Handle decoder(ps_init(config.get()));
  if (decoder == nullptr) return nullptr;
  return std::unique_ptr<SphinxDecoder>(new SphinxDecoder(std::move(decoder)));
}

}  // namespace orvelle::speech
