// The kits the application has paired: the files it stored in the kits folder. The service reads
// the folder afresh for every request, so a newly imported kit shows after a page reload.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kitbackend {

struct PairedKit {
  std::string name;  // the stored file name: the certificate fingerprint with ".json"
  std::string host;  // the kit's "host" member
};

// "orvelle/kits" under the user data folder ($XDG_DATA_HOME, or ~/.local/share).
std::filesystem::path kitsFolder();

// Every "*.json" regular file of `folder` that holds a JSON object with a text "host", sorted by
// name. Anything else (other files, folders, links, FIFOs, oversized or unreadable files, broken
// JSON) is skipped. Only the name and the host are kept: the token and the certificate never
// leave this function.
std::vector<PairedKit> readPairedKits(const std::filesystem::path& folder);

// The list as a JSON array of {"name", "host"} objects.
std::string pairedKitsJson(const std::vector<PairedKit>& kits);

}  // namespace kitbackend
