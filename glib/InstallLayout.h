// Where the application's parts are, found from the running executable so that a build tree,
// an installed prefix and a copy of either anywhere all run the same way.
#pragma once

#include <optional>
#include <string>

namespace orvelle {

struct InstallLayout {
  std::string prefix;              // the folder that holds bin/orvelle
  std::string resourceDirectory;   // <prefix>/libexec/orvelle (may not exist)
  std::string extensionDirectory;  // <prefix>/<libdir>/orvelle/web-extensions
  std::string serviceGuard;        // <prefix>/libexec/orvelle/service-guard
};

// Layout below the prefix of the executable at `executablePath` (which lies in
// <prefix>/<bindir>/); absent when the path has no such parent.
std::optional<InstallLayout> installLayoutFor(const std::string& executablePath);

// The running executable's path (/proc/self/exe), or absent.
std::optional<std::string> runningExecutablePath();

// `path` when it names an existing folder, otherwise absent.
std::optional<std::string> existingDirectory(const std::string& path);

}  // namespace orvelle
