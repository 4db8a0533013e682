// The files of one installed PocketSphinx model.
#pragma once

#include <string>

namespace orvelle::speech {

struct SphinxModel {
  std::string acousticModel;  // folder with mdef, means, variances, …
  std::string languageModel;  // n-gram model (.lm.bin)
  std::string dictionary;     // pronunciation dictionary

  // Debian's US English model (package pocketsphinx-en-us).
  static SphinxModel debianUsEnglish();
  // Whether every file of the model is present.
  bool isInstalled() const;
};

}  // namespace orvelle::speech
