/*
 * Builds the paths of an installed PocketSphinx model and checks that its key files can be read by
 * this process.
 */
#include "speech/SphinxModel.h"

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
  // Two files vouch for the folder, since a check of its path alone would pass when empty.
  return isReadable(acousticModel + "/mdef") && isReadable(acousticModel + "/means") &&
         isReadable(languageModel) && isReadable(dictionary);
}

}  // namespace orvelle::speech
