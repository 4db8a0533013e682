/*
 * Turns a page message into an action, or into a drop at the first check that fails. The sender
 * and the body's type are checked first, then the channel name picks the rules; only speech input
 * also compares the security origin.
 */
#include "bridge/PageMessages.h"

#include "web/AddressClassification.h"
#include "webext/ChannelMessages.h"

namespace orvelle {
namespace {

// A component absent on either side fails the match, so an opaque origin never passes.
bool sameOrigin(const SecurityOrigin& sender, const std::optional<Address>& origin) {
  // No default-port rule: the sender must report exactly the origin's explicit port.
  return origin && origin->scheme && origin->host && origin->port && sender.protocol &&
         *sender.protocol == *origin->scheme && sender.host && *sender.host == *origin->host &&
         sender.port && *sender.port == *origin->port;
}

}  // namespace

PageMessageAction checkPageMessage(const PageMessage& message, const void* applicationWebView,
                                   const std::optional<Address>& origin,
                                   const ApplicationFocus& focus) {
  const PageMessageAction drop{};
  if (applicationWebView == nullptr || message.webView != applicationWebView) return drop;
  if (!message.isMainFrame) return drop;
  // The current address alone would not do, since a page can change it after loading.
  if (!message.frameAddress || !message.loadedAddress ||
      !isWorkbenchDocument(Address::parse(*message.loadedAddress),
                           Address::parse(*message.frameAddress), origin))
    return drop;
  if (message.body.kind != PageMessageBody::Kind::text) return drop;
  const std::string& body = message.body.text;

  if (message.name == channel::kSpeechInputHandler) {
    if (!sameOrigin(message.securityOrigin, origin)) return drop;
    // Focus gates only "start": any other text, say "stop", passes unchanged even in the
    // background.
    if (body == "start" && !(focus.applicationIsActive && focus.mainWindowIsKey)) return drop;
    return {PageMessageAction::Kind::dictationCommand, body};
  }
  if (message.name == channel::kToggleFullscreenHandler) {
    if (body == "toggle") return {PageMessageAction::Kind::toggleFullScreen, {}};
    return drop;
  }
  return drop;
}

}  // namespace orvelle
