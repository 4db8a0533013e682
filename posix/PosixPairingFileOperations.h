// The file system steps of a pairing import on POSIX.
#pragma once

#include <memory>

#include "pairing/PairingFileOperations.h"

namespace orvelle {

// The real file system, through POSIX calls relative to open folders.
std::unique_ptr<PairingFileOperations> makePosixPairingFileOperations();

}  // namespace orvelle
