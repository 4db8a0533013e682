#include "pairing/PairingImport.h"

namespace orvelle {

void beginPairingImport(MainWindow&) {}

}  // namespace orvelle
