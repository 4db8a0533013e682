#include "web/UploadFileChooser.h"

#include "web/AddressClassification.h"

namespace orvelle {

bool mayShowUploadChooser(const void* applicationWebView, const void* askingWebView,
                          const RequestingFrame& frame, const std::optional<Address>& origin) {
  if (applicationWebView == nullptr || askingWebView != applicationWebView) return false;
  if (!frame.isMainFrame || !frame.address) return false;
  return isWorkbenchPage(Address::parse(*frame.address), origin);
}

}  // namespace orvelle
