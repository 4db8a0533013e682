/*
 * Only the argument's name is spliced into the script, never event data.
 */
#include "bridge/PageEvents.h"

namespace orvelle {

std::string pageEventScript() {
  return std::string("const event = JSON.parse(") + kPageEventArgumentName +
         ");\nwindow.orvelleSpeechInput?.(event);";
}

}  // namespace orvelle
