// Text shown to the user or parsed must be UTF-8, whatever bytes a file, a name or a process
// gave.
#pragma once

#include <string>
#include <string_view>

namespace orvelle {

// `bytes` as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string decodeUtf8Lossy(std::string_view bytes);

}  // namespace orvelle
