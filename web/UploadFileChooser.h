// Which file-upload requests get a file chooser: only those of the application's web view,
// from its main frame, while that frame shows a workbench page.
#pragma once

#include <optional>
#include <string>

#include "web/Address.h"

namespace orvelle {

struct RequestingFrame {
  bool isMainFrame = false;
  std::optional<std::string> address;
};

bool mayShowUploadChooser(const void* applicationWebView, const void* askingWebView,
                          const RequestingFrame& frame, const std::optional<Address>& origin);

}  // namespace orvelle
