/*
 * Turns a folder of JSON files into a sorted list of name and host pairs, and that list into JSON
 * text. readPairedKits filters by file name, reads each candidate through a size-limited helper
 * and drops whatever does not parse to the expected shape. One bad file therefore costs its own
 * entry, not the list.
 */
#include "kit-backend/PairedKits.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

namespace kitbackend {
namespace {

// The application never stores a pairing file larger than this.
constexpr off_t kMaxKitFileSize = 65536;

// Reads a regular file without following a link and without blocking on a FIFO or device.
std::optional<std::string> readSmallRegularFile(const std::filesystem::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> contents;
  struct stat info {};
  // Checked on the open descriptor, so the answer concerns the very file that is read.
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxKitFileSize) {
    std::string bytes;
    char buffer[8192];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        // Set at end of file alone, so a read error never yields partial contents.
        contents = std::move(bytes);
        break;
      }
      bytes.append(buffer, static_cast<size_t>(n));
      // Catches a file that grows after fstat: 65536 bytes pass, one more gives no result.
      if (bytes.size() > static_cast<size_t>(kMaxKitFileSize)) break;
    }
  }
  close(fd);
  return contents;
}

}  // namespace

std::filesystem::path kitsFolder() {
  return std::filesystem::path(g_get_user_data_dir()) / "orvelle" / "kits";
}

std::vector<PairedKit> readPairedKits(const std::filesystem::path& folder) {
  std::vector<PairedKit> kits;
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return kits;
  for (const auto& entry : entries) {
    std::string name = entry.path().filename().string();
    // ".json" itself has 5 characters, so at least one must precede it.
    if (name.size() <= 5 || !name.ends_with(".json")) continue;
    auto bytes = readSmallRegularFile(entry.path());
    if (!bytes) continue;
    auto value = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) continue;
    auto host = value.find("host");
    if (host == value.end() || !host->is_string()) continue;
    kits.push_back({std::move(name), host->get<std::string>()});
  }
  std::sort(kits.begin(), kits.end(),
            [](const PairedKit& a, const PairedKit& b) { return a.name < b.name; });
  return kits;
}

std::string pairedKitsJson(const std::vector<PairedKit>& kits) {
  auto list = nlohmann::json::array();
  // One kit gives [{"host":"h","name":"a.json"}], and no kits give [].
  for (const auto& kit : kits) list.push_back({{"name", kit.name}, {"host", kit.host}});
  // File names need not be UTF-8; replace what is not rather than fail.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kitbackend
