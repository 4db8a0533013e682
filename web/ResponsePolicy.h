// What the window does with the response to a frame's load: show it or drop it. A response is
// never saved as a download: one the view cannot show, or one its server marks as an attachment,
// is dropped.
#pragma once

#include <string_view>
#include <vector>

namespace orvelle {

enum class ResponseDecision { show, drop };

// True when a Content-Disposition value asks for the content to be saved ("attachment", in any
// letter case, before the first ";").
bool isAttachment(std::string_view contentDisposition);

// `canShow`: the view can show the response's type. `contentDispositions`: every
// Content-Disposition header of the response, in any order.
ResponseDecision decideResponse(bool canShow,
                                const std::vector<std::string_view>& contentDispositions);

}  // namespace orvelle
