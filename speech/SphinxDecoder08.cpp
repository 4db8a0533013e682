// The decoder on PocketSphinx 0.8, configured through sphinxbase's command-line parser.
#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <vector>

#include "speech/SphinxDecoder.h"

namespace orvelle::speech {

std::string sphinxVersion() { return ORVELLE_POCKETSPHINX_VERSION; }

std::unique_ptr<SphinxDecoder> SphinxDecoder::load(const SphinxModel& model, DecoderPasses passes) {
  // The library logs through sphinxbase's logger, to standard error unless told otherwise; the
  // application writes no log of it.
  err_set_logfp(nullptr);
  std::vector<const char*> argv = {
      "-hmm",  model.acousticModel.c_str(), "-lm",    model.languageModel.c_str(),
      "-dict", model.dictionary.c_str(),    "-logfn", "/dev/null"};
  if (passes == DecoderPasses::forwardOnly) {
    for (const char* argument : {"-fwdflat", "no", "-bestpath", "no"}) argv.push_back(argument);
  }
  cmd_ln_t* config = cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()),
                                    const_cast<char**>(argv.data()), TRUE);
  if (config == nullptr) return nullptr;
  ps_decoder_t* decoder = ps_init(config);
  cmd_ln_free_r(config);  // the decoder keeps its own reference
  if (decoder == nullptr) return nullptr;
  return std::unique_ptr<SphinxDecoder>(new SphinxDecoder(decoder));
}

}  // namespace orvelle::speech
