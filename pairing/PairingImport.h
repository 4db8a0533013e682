// The kit pairing import behind "Import Kit Pairing…": the user chooses a JSON file, it is
// checked, and an unchanged copy is stored in the kits folder under its certificate's name.
// The run ends with an alert on the main window. Everything runs on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/ShellPlatform.h"
#include "pairing/PairingFileOperations.h"

namespace orvelle {

// Where the kits folder lives: "orvelle/kits" below this folder.
std::string defaultUserDataFolder();

using MakeFileOperations = std::function<std::unique_ptr<PairingFileOperations>()>;

// Opens the file dialog on `window`; the rest of the run happens in its completion. Cancelling
// ends the run silently.
void beginPairingImport(MainWindow& window,
                        MakeFileOperations makeFileOperations = makePosixPairingFileOperations,
                        std::string userDataFolder = defaultUserDataFolder());

// One run after the user chose `path`: check, store, and report with an alert on `window`.
void importPairingFile(MainWindow& window, const std::string& path, PairingFileOperations& files,
                       const std::string& userDataFolder);

}  // namespace orvelle
