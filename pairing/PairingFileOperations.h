// The file system steps of a pairing import, each reporting an error's description or nothing.
// Every name after `openKitsFolder` is one path component inside the kits folder (or inside a
// folder there); none of them may lead anywhere through a symbolic link.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace orvelle {

using FileOperationError = std::optional<std::string>;  // absent on success

class PairingFileOperations {
 public:
  virtual ~PairingFileOperations() = default;
  // Creates the folder at `path` and every missing folder above it, each with 0700; a folder
  // that exists already is accepted as it is. The later steps work inside it.
  virtual FileOperationError openKitsFolder(const std::string& path) = 0;
  // Creates the folder `name` in the kits folder with 0700; it must not exist yet.
  virtual FileOperationError createFolder(const std::string& name) = 0;
  // Creates the file `name` in `folder` (it must not exist yet), writes `bytes` to it and
  // flushes them to disk.
  virtual FileOperationError writeFile(const std::string& folder, const std::string& name,
                                       const std::string& bytes) = 0;
  // Sets the file `name` in `folder` to 0600.
  virtual FileOperationError restrictToOwner(const std::string& folder,
                                             const std::string& name) = 0;
  // Moves the file `name` in `folder` to `target` in the kits folder in one step, replacing a
  // file (or a link itself) there but never a folder, then flushes the kits folder to disk.
  virtual FileOperationError moveIntoPlace(const std::string& folder, const std::string& name,
                                           const std::string& target) = 0;
  // Removes the folder `name` in the kits folder with all it holds; the outcome is not reported.
  virtual void removeFolder(const std::string& name) = 0;
};

}  // namespace orvelle
