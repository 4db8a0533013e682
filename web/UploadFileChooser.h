// Which file-upload requests get a file chooser: only those of the application's web view,
// from its main frame, while that frame shows a workbench page. The request itself names no
// frame; it is credited to the activation that came just before it, when that is beyond doubt.
#pragma once

#include <optional>

#include "desktop/FileRequest.h"
#include "web/Address.h"

namespace orvelle {

// The extension reports an activation just before the web view asks for files, over the same
// connection: the request follows it by 0.1-0.2 ms, also with every core of the machine busy.
// A page's own handlers between the two add their running time. An older activation is not the
// request's.
inline constexpr double kActivationLifetimeSeconds = 0.25;

// The request is credited to the frame of its last activation when that one could open a
// chooser, is of the main frame and fresh; otherwise to an unknown frame, which is refused. So
// is every request while a press is unaccounted for: it went where activations are not seen (a
// frame that may run no script), and whatever the page did meanwhile proves nothing. A credited
// frame gets a chooser when the request is the application's view's and the frame shows a
// workbench page of `origin`.
bool mayShowUploadChooser(const void* applicationWebView, const FileRequest& request,
                          const std::optional<Address>& origin);

}  // namespace orvelle
