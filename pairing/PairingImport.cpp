#include "pairing/PairingImport.h"

#include <glib.h>

#include <variant>

#include "pairing/PairingFile.h"
#include "text/Uuid.h"

namespace orvelle {
namespace {

constexpr const char* stagingFileName = "pairing";

PairingOutcome failure(const std::string& description) {
  return {"Could not import the kit pairing file", description};
}

PairingOutcome importWith(const std::string& path, const PairingFileReader& reader,
                          PairingFileOperations& files, const std::string& userDataFolder) {
  const PairingCheck check = checkPairingFile(path, reader);
  if (const auto* error = std::get_if<PairingError>(&check)) {
    return failure(error->description);
  }
  const auto& pairing = std::get<AcceptedPairing>(check);

  const std::string kitsFolder = userDataFolder + "/orvelle/kits";
  if (auto error = files.openKitsFolder(kitsFolder)) {
    return failure(*error);
  }
  const std::string target = storedName(pairing.certificate);
  const std::string staging = randomUpperCaseUuid();  // a folder no other run shares
  if (auto error = files.createFolder(staging)) {
    return failure(*error);
  }

  // From here on the staging folder goes, whatever happens. The file becomes visible under its
  // name only complete and already 0600, in one rename.
  FileOperationError error = files.writeFile(staging, stagingFileName, pairing.bytes);
  if (!error) error = files.restrictToOwner(staging, stagingFileName);
  if (!error) error = files.moveIntoPlace(staging, stagingFileName, target);
  if (error) {
    files.removeFolder(staging);
    return failure(*error);
  }
  files.removeFolder(staging);
  return {"Kit paired", "Scan for boards to connect to the kit."};
}

}  // namespace

std::string defaultUserDataFolder() { return g_get_user_data_dir(); }

PairingOutcome importPairingFile(const std::string& path, const PairingStore& store) {
  // A store without its platform is a mistake of whoever made it: said in the log, and nothing
  // is read or written.
  g_return_val_if_fail(store.reader != nullptr && store.makeFileOperations,
                       failure("Kit pairing is not available."));
  const std::unique_ptr<PairingFileOperations> files = store.makeFileOperations();
  return importWith(path, *store.reader, *files, store.userDataFolder);
}

}  // namespace orvelle
