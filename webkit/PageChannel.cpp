/*
 * Receives the extension's user messages in the application and turns them into plain structs.
 * preparePageChannel sets up the web context, and connectPageChannel then attaches onUserMessage
 * to a view. That handler picks a decoder by message name and passes a successful result to the
 * matching callback. Both decoders check the GVariant's type before unpacking it, so a malformed
 * report ends as an empty optional and reaches no callback.
 */
#include "webkit/PageChannel.h"

#include <memory>
#include <utility>

#include "glib/CallbackData.h"
#include "web/Address.h"
#include "webext/ChannelMessages.h"

namespace orvelle::webkit {
namespace {

PageMessageBody::Kind bodyKind(guint32 wire) {
  using channel::BodyKind;
  switch (static_cast<BodyKind>(wire)) {
    case BodyKind::text:
      return PageMessageBody::Kind::text;
    case BodyKind::number:
      return PageMessageBody::Kind::number;
    case BodyKind::boolean:
      return PageMessageBody::Kind::boolean;
    case BodyKind::list:
      return PageMessageBody::Kind::list;
    case BodyKind::dictionary:
      return PageMessageBody::Kind::dictionary;
    case BodyKind::null:
      return PageMessageBody::Kind::null;
    case BodyKind::other:
      break;
  }
  // Also reached by numbers outside the enum: a wire value of 9 matches no case and becomes
  // `other`.
  return PageMessageBody::Kind::other;
}

std::optional<std::string> optionalString(GVariant* maybe) {
  std::optional<std::string> result;
  // g_variant_get_maybe returns a new reference, or null for an empty maybe. The text is copied
  // into `result` before that reference is released.
  if (g_autoptr(GVariant) value = g_variant_get_maybe(maybe))
    result = g_variant_get_string(value, nullptr);
  return result;
}

gboolean onUserMessage(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  const auto& events = *static_cast<const PageChannelEvents*>(data);
  const char* name = webkit_user_message_get_name(message);
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (g_strcmp0(name, channel::kPageMessageName) == 0) {
    if (auto decoded = decodePageMessage(parameters, view); decoded && events.message) {
      events.message(*decoded);
    }
    // TRUE claims the message by its name alone, even when decoding failed or no callback is set;
    // FALSE below leaves other names to further handlers.
    return TRUE;
  }
  if (g_strcmp0(name, channel::kActivationName) == 0) {
    if (auto decoded = decodeActivation(parameters); decoded && events.activation) {
      events.activation(*decoded);
    }
    return TRUE;
  }
  return FALSE;
}

}  // namespace

void preparePageChannel(WebKitWebContext* context, const std::string& extensionDirectory) {
#if ORVELLE_GTK3
  webkit_web_context_set_web_extensions_directory(context, extensionDirectory.c_str());
  // WebKitGTK 6.0 always runs its web processes in the sandbox; WebKit2GTK 4.1 does once asked.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
#else
  webkit_web_context_set_web_process_extensions_directory(context, extensionDirectory.c_str());
#endif
  // TRUE makes the folder read-only inside the sandbox.
  webkit_web_context_add_path_to_sandbox(context, extensionDirectory.c_str(), TRUE);
}

SignalConnection connectPageChannel(WebKitWebView* view, PageChannelEvents events) {
  using Events = CallbackData<PageChannelEvents>;
  // The closure owns the moved events, so the pointer onUserMessage reads stays valid while the
  // handler is connected.
  return SignalConnection(
      view, g_signal_connect_data(view, "user-message-received", G_CALLBACK(onUserMessage),
                                  Events::make(std::move(events)), Events::destroyClosure,
                                  G_CONNECT_DEFAULT));
}

std::optional<PageMessage> decodePageMessage(GVariant* parameters, const void* webView) {
  // g_variant_get requires a format that fits the value, so the type is checked first.
  if (parameters == nullptr ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE(channel::kPageMessageType))) {
    return std::nullopt;
  }
  const char* name = nullptr;
  guint32 kind = 0;
  g_autoptr(GVariant) text = nullptr;
  gboolean isMainFrame = FALSE;
  g_autoptr(GVariant) frameAddress = nullptr;
  g_autoptr(GVariant) loadedAddress = nullptr;
  const char* origin = nullptr;
  // `&s` borrows pointers into `parameters`, so `name` and `origin` must not outlive it; `@`
  // yields new references, which the g_autoptr variables release.
  g_variant_get(parameters, "(&su@ayb@ms@ms&s)", &name, &kind, &text, &isMainFrame, &frameAddress,
                &loadedAddress, &origin);

  PageMessage message;
  message.name = name;
  message.body.kind = bodyKind(kind);
  // Bytes sent along with any other kind are ignored and the text stays empty.
  if (message.body.kind == PageMessageBody::Kind::text) {
    gsize length = 0;
    const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(text, &length, 1));
    // The explicit length keeps embedded NUL characters: the three bytes a, NUL, b give a text of
    // length 3. An empty array may come back as a null pointer, hence the test.
    if (length > 0) message.body.text.assign(bytes, length);
  }
  // The view comes from the signal, not from the message's contents.
  message.webView = webView;
  message.isMainFrame = isMainFrame;
  message.frameAddress = optionalString(frameAddress);
  message.loadedAddress = optionalString(loadedAddress);
  message.securityOrigin = parseSecurityOrigin(origin);
  return message;
}

std::optional<Activation> decodeActivation(GVariant* parameters) {
  if (parameters == nullptr ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE(channel::kActivationType))) {
    return std::nullopt;
  }
  gboolean isMainFrame = FALSE;
  gboolean opensChooser = FALSE;
  gboolean userInput = FALSE;
  g_autoptr(GVariant) address = nullptr;
  g_autoptr(GVariant) loadedAddress = nullptr;
  g_variant_get(parameters, "(bbb@ms@ms)", &isMainFrame, &opensChooser, &userInput, &address,
                &loadedAddress);
  Activation activation;
  activation.frame.isMainFrame = isMainFrame;
  activation.frame.address = optionalString(address);
  activation.frame.loadedAddress = optionalString(loadedAddress);
  activation.opensChooser = opensChooser;
  activation.userInput = userInput;
  return activation;
}

SecurityOrigin parseSecurityOrigin(std::string_view serialization) {
  const auto address = Address::parse(serialization);
  if (!address || !address->scheme || !address->host || !address->path.empty() || address->query ||
      address->fragment || address->user || address->password) {
    return {};
  }
  SecurityOrigin origin;
  origin.protocol = address->scheme;
  origin.host = address->host;
  // The port is optional and copied as parsed; no default is filled in when it is absent.
  origin.port = address->port;
  return origin;
}

}  // namespace orvelle::webkit
