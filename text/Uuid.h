// Fresh identifiers for sessions and folders that no other run shares.
#pragma once

#include <string>

namespace orvelle {

// A random (version 4) UUID in its standard text form, in upper case.
std::string randomUpperCaseUuid();

}  // namespace orvelle
