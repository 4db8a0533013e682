/*
 * Works out where the application's folders are from the path of its executable. The layout is
 * plain path arithmetic and checks nothing on disk; existingDirectory is the separate test for
 * whether a folder is really there.
 */
#include "glib/InstallLayout.h"

#include <glib.h>

namespace orvelle {
namespace {

std::string parentOf(const std::string& path) {
  g_autofree gchar* dir = g_path_get_dirname(path.c_str());
  return dir;
}

}  // namespace

std::optional<InstallLayout> installLayoutFor(const std::string& executablePath) {
  if (!g_path_is_absolute(executablePath.c_str())) return std::nullopt;
  // Walk up one folder per component of the binary folder ("bin" gives one).
  std::string prefix = parentOf(executablePath);
  // A binary folder "lib/app" has one slash, so /opt/x/lib/app/run goes to /opt/x/lib here and to
  // /opt/x with the step after the loop.
  for (const char* c = ORVELLE_BINDIR; *c != '\0'; ++c) {
    if (*c == '/') prefix = parentOf(prefix);
  }
  prefix = parentOf(prefix);
  InstallLayout layout;
  layout.prefix = prefix;
  layout.resourceDirectory = prefix + "/" + ORVELLE_RESOURCE_RELDIR;
  layout.extensionDirectory = prefix + "/" + ORVELLE_EXTENSION_RELDIR;
  layout.serviceGuard = layout.resourceDirectory + "/" + ORVELLE_SERVICE_GUARD;
  return layout;
}

std::optional<std::string> runningExecutablePath() {
  g_autofree gchar* target = g_file_read_link("/proc/self/exe", nullptr);
  if (target == nullptr) return std::nullopt;
  return std::string(target);
}

std::optional<std::string> existingDirectory(const std::string& path) {
  if (!g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) return std::nullopt;
  return path;
}

}  // namespace orvelle
