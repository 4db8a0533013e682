// The one form of every file error the user reads: what could not be done, the file's name as
// shown, and why.
#pragma once

#include <string>
#include <string_view>

namespace orvelle {

// “<action> “<path>”: <reason>”, the path in the file system's display form.
std::string fileErrorText(std::string_view action, const std::string& path,
                          std::string_view reason);
// The same, the reason being the platform's text for `error` (an errno value).
std::string fileErrorText(std::string_view action, const std::string& path, int error);

}  // namespace orvelle
