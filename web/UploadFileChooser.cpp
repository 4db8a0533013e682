/*
 * Works in two steps: a request is first credited to a frame, then that frame is judged. Doubt in
 * the first step yields a default frame, which is not a main frame and so fails the second.
 */
#include "web/UploadFileChooser.h"

#include "web/AddressClassification.h"

namespace orvelle {
namespace {

std::optional<Address> parsed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return Address::parse(*text);
}

}  // namespace

RequestingFrame attributeFileRequest(const std::optional<Activation>& last, double now,
                                     bool pressUnaccounted) {
  if (pressUnaccounted) return {};
  if (!last || !last->opensChooser || !last->frame.isMainFrame) return {};
  const double age = now - last->time;
  // An age of exactly 0.25 still counts; a negative one means the activation came after `now`.
  if (age < 0 || age > kActivationLifetimeSeconds) return {};
  return last->frame;
}

bool mayShowUploadChooser(const void* applicationWebView, const void* askingWebView,
                          const RequestingFrame& frame, const std::optional<Address>& origin) {
  if (applicationWebView == nullptr || askingWebView != applicationWebView) return false;
  if (!frame.isMainFrame) return false;
  return isWorkbenchDocument(parsed(frame.loadedAddress), parsed(frame.address), origin);
}

}  // namespace orvelle
