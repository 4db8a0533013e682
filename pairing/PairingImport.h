// The kit pairing import behind "Import Kit Pairing…": the file the user chose is checked, and an
// unchanged copy is stored in the kits folder under its certificate's name. A run ends with an
// outcome for the user, shown as an alert on the main window. Everything runs on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pairing/PairingFileOperations.h"
#include "pairing/PairingFileReader.h"

namespace orvelle {

// Where the kits folder lives: "orvelle/kits" below this folder.
std::string defaultUserDataFolder();

using MakeFileOperations = std::function<std::unique_ptr<PairingFileOperations>()>;

// Where and how a run reads and stores the file: the platform's parts are given by whoever
// starts the application, and both must be set before a run.
struct PairingStore {
  MakeFileOperations makeFileOperations;
  std::string userDataFolder = defaultUserDataFolder();
  const PairingFileReader* reader = nullptr;  // outlives every run
};

// The alert that ends a run.
struct PairingOutcome {
  std::string message;
  std::string informative;
  friend bool operator==(const PairingOutcome&, const PairingOutcome&) = default;
};

// The title of the file dialog a run starts with; it lists JSON files.
inline constexpr const char* kPairingPanelTitle = "Import Kit Pairing";

// One run after the user chose `path`: check and store.
PairingOutcome importPairingFile(const std::string& path, const PairingStore& store);

}  // namespace orvelle
