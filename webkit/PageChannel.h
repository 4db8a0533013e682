// The UI-process side of the page channel: the web process extension reports every message a
// frame posts on "toggleFullscreen" or "speechInput", and every activation of a file input,
// with the facts about the frame that the page cannot forge. This turns those reports into
// plain values.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/FileRequest.h"
#include "desktop/PageMessage.h"
#include "glib/SignalConnection.h"
#include "webkit/WebKitApi.h"

namespace orvelle::webkit {

struct PageChannelEvents {
  std::function<void(const PageMessage&)> message;
  // Something in some frame that can make the view ask for files; its time is not set.
  std::function<void(const Activation&)> activation;
};

// Points the web context at the extension folder, runs its web processes in the sandbox and
// opens that folder to it. Must run before the first web process starts.
void preparePageChannel(WebKitWebContext* context, const std::string& extensionDirectory);

// Delivers the extension's reports for `view` until the returned connection goes (or the view
// does). `events` is kept by the handler and goes with it.
[[nodiscard]] SignalConnection connectPageChannel(WebKitWebView* view, PageChannelEvents events);

// The reports as the extension sends them (webext/ChannelMessages.h); absent when malformed.
std::optional<PageMessage> decodePageMessage(GVariant* parameters, const void* webView);
std::optional<Activation> decodeActivation(GVariant* parameters);

// A security origin from its serialisation, e.g. "http://127.0.0.1:8080". "null" (an opaque
// origin) and anything that is not exactly scheme://host[:port] have no components.
SecurityOrigin parseSecurityOrigin(std::string_view serialization);

}  // namespace orvelle::webkit
