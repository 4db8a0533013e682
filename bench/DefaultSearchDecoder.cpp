/*
 * Creates a decoder from a model's three paths, leaving the library's search settings at their
 * defaults. The build flag selects one of two configuration APIs, and both branches hand their
 * result to the same ps_init call. A failure in either step reaches the caller of load() as null.
 */
#include "bench/DefaultSearchDecoder.h"

#include <pocketsphinx.h>

#include <utility>

#ifndef ORVELLE_POCKETSPHINX_5
#include <sphinxbase/err.h>

#include <vector>
#endif

namespace orvelle::bench {

namespace {

// The model's files and nothing else: every search pass the release runs by default.
ps_decoder_t* initialise(const speech::SphinxModel& model) {
  // Comes before the configuration is built, so messages from that step are silenced too.
  err_set_logfp(nullptr);
#ifdef ORVELLE_POCKETSPHINX_5
  const std::unique_ptr<ps_config_t, decltype(&ps_config_free)> config(ps_config_init(nullptr),
                                                                       &ps_config_free);
  // The null test must stay first, since the setters that follow use the configuration.
  if (config == nullptr ||
      ps_config_set_str(config.get(), "hmm", model.acousticModel.c_str()) == nullptr ||
      ps_config_set_str(config.get(), "lm", model.languageModel.c_str()) == nullptr ||
      ps_config_set_str(config.get(), "dict", model.dictionary.c_str()) == nullptr) {
    return nullptr;
  }
#else
  // Four name and value pairs, eight entries, with no program name in front; the path pointers
  // borrow from `model`.
  const std::vector<const char*> argv = {
      "-hmm",  model.acousticModel.c_str(), "-lm",    model.languageModel.c_str(),
      "-dict", model.dictionary.c_str(),    "-logfn", "/dev/null"};
  // TRUE makes parsing strict: an unknown option gives null instead of being skipped.
  const std::unique_ptr<cmd_ln_t, decltype(&cmd_ln_free_r)> config(
      cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()),
                     const_cast<char**>(argv.data()), TRUE),
      &cmd_ln_free_r);
  if (config == nullptr) return nullptr;
#endif
  return ps_init(config.get());  // the decoder keeps its own reference to the configuration
}

}  // namespace

std::unique_ptr<DefaultSearchDecoder> DefaultSearchDecoder::load(const speech::SphinxModel& model) {
  // The handle owns the raw decoder from here on.
  Handle decoder(initialise(model));
  if (decoder == nullptr) return nullptr;
  return std::unique_ptr<DefaultSearchDecoder>(new DefaultSearchDecoder(std::move(decoder)));
}

}  // namespace orvelle::bench
