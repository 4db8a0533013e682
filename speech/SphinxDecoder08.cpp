// The decoder on PocketSphinx 0.8, configured through sphinxbase's command-line parser.
#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <vector>

#include "speech/SphinxDecoder.h"

namespace orvelle::speech {

namespace {
struct FreeConfiguration {
  void operator()(cmd_ln_t* config) const { cmd_ln_free_r(config); }
};
}  // namespace

std::string sphinxVersion() { return ORVELLE_POCKETSPHINX_VERSION; }

std::unique_ptr<SphinxDecoder> SphinxDecoder::load(const SphinxModel& model) {
  // The library logs through sphinxbase's logger, to standard error unless told otherwise; the
  // application writes no log of it.
  err_set_logfp(nullptr);
  const std::vector<const char*> argv = {"-hmm",      model.acousticModel.c_str(),
                                         "-lm",       model.languageModel.c_str(),
                                         "-dict",     model.dictionary.c_str(),
                                         "-logfn",    "/dev/null",
                                         "-fwdflat",  "no",
                                         "-bestpath", "no"};
  // The decoder keeps its own reference to the configuration.
  const std::unique_ptr<cmd_ln_t, FreeConfiguration> config(cmd_ln_parse_r(
      nullptr, ps_args(), static_cast<int32>(argv.size()), const_cast<char**>(argv.data()), TRUE));
  if (config == nullptr) return nullptr;
  Handle decoder(ps_init(config.get()));
  if (decoder == nullptr) return nullptr;
  return std::unique_ptr<SphinxDecoder>(new SphinxDecoder(std::move(decoder)));
}

}  // namespace orvelle::speech
