/*
 * Prepends a parse of `eventJSON` to the fixed page call.
 */
#include "bridge/PageEvents.h"

namespace orvelle {

std::string pageEventScript() {
  return std::string("const event = JSON.parse(eventJSON);\n") + kPageEventFunctionBody + ";";
}

}  // namespace orvelle
