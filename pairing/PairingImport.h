// The kit pairing import behind "Import Kit Pairing…". (Placeholder until the import lands.)
#pragma once

#include "app/ShellPlatform.h"

namespace orvelle {

void beginPairingImport(MainWindow& window);

}  // namespace orvelle
