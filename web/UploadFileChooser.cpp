/*
 * Decides a file request in two steps: creditedFrame looks for a recent main-frame activation to
 * explain it, then that frame's loaded and current addresses are checked against `origin`.
 */
#include "web/UploadFileChooser.h"

#include "web/AddressClassification.h"

namespace orvelle {
namespace {

std::optional<RequestingFrame> creditedFrame(const FileRequest& request) {
  if (request.pressUnaccounted) return std::nullopt;
  const std::optional<Activation>& last = request.lastActivation;
  if (!last || !last->opensChooser || !last->frame.isMainFrame) return std::nullopt;
  const double age = request.time - last->time;
  // An activation at 10.0 s covers a request at 10.2 s but not one at 10.3 s; a negative age means
  // it came after the request.
  if (age < 0 || age > kActivationLifetimeSeconds) return std::nullopt;
  return last->frame;
}

}  // namespace

bool mayShowUploadChooser(const void* applicationWebView, const FileRequest& request,
                          const std::optional<Address>& origin) {
  // Without the null test, a request with a null view would match an absent application view.
  if (applicationWebView == nullptr || request.webView != applicationWebView) return false;
  const std::optional<RequestingFrame> frame = creditedFrame(request);
  if (!frame) return false;
  return isWorkbenchDocument(Address::parseOptional(frame->loadedAddress),
                             Address::parseOptional(frame->address), origin);
}

}  // namespace orvelle
