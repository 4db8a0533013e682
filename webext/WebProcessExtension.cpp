// Loaded by every web process of the application (WebKitGTK 6.0 or WebKit2GTK 4.1). In every frame
// it defines window.webkit.messageHandlers.toggleFullscreen and .speechInput, whose postMessage is
// a native function bound to that frame's document, and it watches for everything that can make the
// view ask for files. Each report goes to the application with facts about the frame that no page
// script can change: the main-frame flag and addresses come from WebKit (the address the document
// was loaded from is taken when its window object is made, before any of its scripts runs), the
// security origin is read in a private script world that page scripts cannot reach, and the posted
// value is classified natively.
#if ORVELLE_GTK3
#include <webkit2/webkit-web-extension.h>
#else
#include <webkit/webkit-web-process-extension.h>
#endif

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "glib/CallbackData.h"
#include "glib/GObjectPtr.h"
#include "glib/StartupTrace.h"
#include "glib/WeakRef.h"
#include "webext/ChannelMessages.h"

namespace {

using orvelle::GObjectPtr;
using orvelle::WeakRef;
using orvelle::channel::BodyKind;

// Where the origin is read and activations are watched. Created once per web process and kept
// for its whole life: WebKit never unloads the extension, and a handle dropping it at exit would
// run after WebKit's own teardown.
WebKitScriptWorld* privateWorld = nullptr;

std::optional<std::string> optionalText(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

const char* textOrNull(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

// What a native function is bound to. Owned by the function; freed when it is collected.
struct Binding {
  WeakRef<WebKitWebPage> page;
  WeakRef<WebKitFrame> frame;
  WebKitScriptWorld* world = nullptr;  // where the function lives
  const char* handlerName = nullptr;   // absent for the activation report
  // The address the function's document was loaded from: the frame's address when the
  // document's window object was made.
  std::optional<std::string> loadedAddress;

  Binding(WebKitWebPage* webPage, WebKitFrame* webFrame, WebKitScriptWorld* scriptWorld,
          const char* name)
      : page(webPage),
        frame(webFrame),
        world(scriptWorld),
        handlerName(name),
        loadedAddress(optionalText(webkit_frame_get_uri(webFrame))) {}
};

using BindingData = orvelle::CallbackData<Binding>;

struct Sender {
  GObjectPtr<WebKitWebPage> page;
  GObjectPtr<WebKitFrame> frame;
  bool live() const { return page != nullptr && frame != nullptr; }
};

// The live page and frame of a binding, provided the function was called in the frame's current
// document. A function kept by some script from a document the frame has since replaced does
// nothing; a document brought back from the back/forward cache is current again.
Sender resolve(const Binding& binding, JSCContext* callContext) {
  Sender sender{binding.page.get(), binding.frame.get()};
  if (!sender.live()) return sender;
  g_autoptr(JSCContext) current =
      webkit_frame_get_js_context_for_script_world(sender.frame.get(), binding.world);
  if (current != callContext) sender.frame.reset();
  return sender;
}

// Sends a report to the application. The message takes the floating `parameters`, and the page
// the floating message.
void sendToView(WebKitWebPage* page, const char* name, GVariant* parameters) {
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(name, parameters), nullptr,
                                       nullptr, nullptr);
}

// A text the frame's current document gives of itself, read in the private world, where the
// platform's own accessors are out of the page scripts' reach; absent when there is none.
std::optional<std::string> readInPrivateWorld(WebKitFrame* frame, const char* expression) {
  g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, privateWorld);
  if (context == nullptr) return std::nullopt;
  std::optional<std::string> result;
  g_autoptr(JSCValue) value = jsc_context_evaluate(context, expression, -1);
  if (value != nullptr && jsc_value_is_string(value)) {
    g_autofree char* text = jsc_value_to_string(value);
    if (text != nullptr) result = text;
  }
  jsc_context_clear_exception(context);
  return result;
}

// The security origin of the frame's current document as it serialises itself.
std::string readSecurityOrigin(WebKitFrame* frame) {
  return readInPrivateWorld(frame, "self.origin").value_or("null");
}

// The address of the frame's current document (history.pushState and replaceState move it), as
// the document itself gives it. The frame's own address can name a load that was refused after
// it started, while the document shown is still the old one.
std::optional<std::string> readDocumentAddress(WebKitFrame* frame) {
  return readInPrivateWorld(frame, "document.URL");
}

// The JSON type of a posted value, decided by the engine alone: nothing here runs page code
// (no getters, no toString, no JSON.stringify).
BodyKind classify(JSCValue* body) {
  if (jsc_value_is_string(body)) return BodyKind::text;
  if (jsc_value_is_number(body)) return BodyKind::number;
  if (jsc_value_is_boolean(body)) return BodyKind::boolean;
  if (jsc_value_is_null(body)) return BodyKind::null;
  if (jsc_value_is_array(body)) return BodyKind::list;
  if (jsc_value_is_function(body)) return BodyKind::other;
  if (jsc_value_is_object(body)) return BodyKind::dictionary;
  return BodyKind::other;
}

// The longest text body passed on, in UTF-16 code units as the page counts them. The
// application acts only on the words "ready", "start", "stop" and "toggle" and drops or ignores
// every other text, so a longer body can do nothing there; 64 leaves room for longer words
// while keeping every report small (at most 192 bytes of UTF-8 for the body).
constexpr double kLongestTextBody = 64;

// Whether a text body is short enough to be sent, decided from the string's own length before
// any of it is converted or copied: converting a text of hundreds of megabytes only to find it
// too long would already cost that memory here, and the application's on receipt. A primitive
// string's length is its own, fixed property: no page script can change what it reports.
bool shortEnough(JSCValue* text) {
  g_autoptr(JSCValue) length = jsc_value_object_get_property(text, "length");
  return length != nullptr && jsc_value_is_number(length) &&
         jsc_value_to_double(length) <= kLongestTextBody;
}

void postMessage(JSCValue* body, gpointer data) {
  const Binding& binding = BindingData::of(data);
  JSCContext* context = jsc_value_get_context(body);
  // Only a text's content is ever sent; any other value goes as its type alone, with nothing of
  // it read or serialised, however large it is.
  const BodyKind kind = classify(body);
  if (kind == BodyKind::text && !shortEnough(body)) {
    jsc_context_clear_exception(context);
    // Refused like any other message the application would not act on: the page learns nothing.
    g_debug("a message to %s dropped: its text is longer than %.0f characters", binding.handlerName,
            kLongestTextBody);
    return;
  }
  // The whole text, NUL characters included.
  g_autoptr(GBytes) text = kind == BodyKind::text ? jsc_value_to_string_as_bytes(body) : nullptr;
  jsc_context_clear_exception(context);
  if (text == nullptr) text = g_bytes_new(nullptr, 0);

  const Sender sender = resolve(binding, context);
  if (sender.live()) {
    const std::string origin = readSecurityOrigin(sender.frame.get());
    const std::optional<std::string> address = readDocumentAddress(sender.frame.get());
    // The text's GVariant is floating, and taken by the message's.
    sendToView(sender.page.get(), orvelle::channel::kPageMessageName,
               g_variant_new(orvelle::channel::kPageMessageFormat, binding.handlerName,
                             static_cast<guint32>(kind),
                             g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, text, TRUE),
                             webkit_frame_is_main_frame(sender.frame.get()), textOrNull(address),
                             textOrNull(binding.loadedAddress), origin.c_str()));
  }
}

bool isTrue(JSCValue* value) { return jsc_value_is_boolean(value) && jsc_value_to_boolean(value); }

// Two arguments: true when the activation's target is a file input of this frame's document,
// connected and enabled; true when it is the user's own press of a pointer button or a key.
// Anything but the value true counts as false.
void reportActivation(JSCValue* opensChooser, JSCValue* userInput, gpointer data) {
  const Binding& binding = BindingData::of(data);
  const bool opens = isTrue(opensChooser);
  const bool pressed = isTrue(userInput);
  const Sender sender = resolve(binding, jsc_value_get_context(opensChooser));
  if (sender.page == nullptr) return;
  // A function kept from a document its frame has replaced still acts: it is reported as of
  // an unknown frame, which voids any credit before it.
  const bool current = sender.live();
  const std::optional<std::string> address =
      current ? readDocumentAddress(sender.frame.get()) : std::nullopt;
  sendToView(sender.page.get(), orvelle::channel::kActivationName,
             g_variant_new(orvelle::channel::kActivationType,
                           current && webkit_frame_is_main_frame(sender.frame.get()),
                           current && opens, pressed, textOrNull(address),
                           current ? textOrNull(binding.loadedAddress) : nullptr));
}

// A function whose `binding` the function owns: JavaScriptCore frees it when it collects the
// function.
JSCValue* nativeFunction(JSCContext* context, const char* name, GCallback callback, Binding binding,
                         guint parameters = 1) {
  gpointer data = BindingData::make(std::move(binding));
  return parameters == 2
             ? jsc_value_new_function(context, name, callback, data, BindingData::destroy,
                                      G_TYPE_NONE, 2, JSC_TYPE_VALUE, JSC_TYPE_VALUE)
             : jsc_value_new_function(context, name, callback, data, BindingData::destroy,
                                      G_TYPE_NONE, 1, JSC_TYPE_VALUE);
}

// Runs in the page's world while its window object is new, before any of its scripts, with each
// message handler's name and its function, and the activation report. Every
// object is frozen, every property fixed, and `webkit` cannot be deleted, replaced or shadowed
// by a global `let`. Descriptors have no prototype so nothing inherited can change their meaning.
//
// The activation reports here cover what reaches no window: a detached element's click(),
// showPicker(), dispatchEvent() of an event that can activate, also when called on an element
// of another document. Each call is reported; it counts as able to open a chooser only for a
// connected, enabled file input of this frame's own document, checked through accessors taken
// here, before any page script.
constexpr char kPageWorldSetup[] =
    R"JS((function (toggleFullscreenName, toggleFullscreen, speechInputName, speechInput,
           reportActivation) {
  'use strict';
  const { create, defineProperty, freeze, getOwnPropertyDescriptor } = Object;
  const apply = Reflect.apply;
  const fixed = (value) => ({ __proto__: null, value, enumerable: true });
  const handler = (postMessage) =>
    freeze(create(null, { postMessage: fixed(freeze(postMessage)) }));
  const messageHandlers = freeze(create(null, {
    [toggleFullscreenName]: fixed(handler(toggleFullscreen)),
    [speechInputName]: fixed(handler(speechInput)),
  }));
  defineProperty(globalThis, 'webkit',
                 fixed(freeze(create(null, { messageHandlers: fixed(messageHandlers) }))));

  const windowObject = globalThis;
  const inputType = getOwnPropertyDescriptor(HTMLInputElement.prototype, 'type').get;
  const ownerDocument = getOwnPropertyDescriptor(Node.prototype, 'ownerDocument').get;
  const isConnected = getOwnPropertyDescriptor(Node.prototype, 'isConnected').get;
  const matches = Element.prototype.matches;
  const eventType = getOwnPropertyDescriptor(Event.prototype, 'type').get;
  // Events whose default action can activate an input; only the first two do so directly.
  const activating = freeze(create(null, {
    click: fixed(true), DOMActivate: fixed(true), keydown: fixed(false), keypress: fixed(false),
    keyup: fixed(false),
  }));
  const opensChooser = (element) => {
    try {
      return apply(inputType, element, []) === 'file' &&
             apply(ownerDocument, element, []) === windowObject.document &&
             apply(isConnected, element, []) === true &&
             apply(matches, element, [':enabled']) === true;
    } catch (e) {
      return false;
    }
  };
  const kind = (event) => {
    try {
      return activating[apply(eventType, event, [])];
    } catch (e) {
      return undefined;
    }
  };
  // `credits` tells for the call's arguments: true, reported and credited when its target opens
  // a chooser; false, reported only; anything else, not reported.
  const wrap = (prototype, name, credits) => {
    const original = prototype[name];
    if (typeof original !== 'function') return;
    const wrapper = { [name]() {
      const credited = credits(arguments);
      if (credited === true || credited === false)
        reportActivation(credited && opensChooser(this), false);
      return apply(original, this, arguments);
    } }[name];
    defineProperty(prototype, name,
                   { __proto__: null, value: wrapper, writable: true, enumerable: true,
                     configurable: true });
  };
  wrap(HTMLElement.prototype, 'click', () => true);
  wrap(HTMLInputElement.prototype, 'showPicker', () => true);
  wrap(EventTarget.prototype, 'dispatchEvent', (args) => kind(args[0]));
}))JS";

// Runs in the private world: every click and DOMActivate event that reaches the window, whatever
// its target (a user's click, a label's, keyboard activation, a script's click() or
// dispatchEvent() on a connected element), is seen here before its target acts on it. Behind a
// closed shadow root the target seen is the shadow host, which opens no chooser. The user's own
// presses of a pointer button or a key are reported too, so the application can tell that a
// press it passed to the view reached a frame that is watched.
constexpr char kPrivateWorldSetup[] = R"JS((function (reportActivation) {
  'use strict';
  const opensChooser = (target) =>
    target instanceof HTMLInputElement && target.type === 'file' && target.isConnected &&
    target.ownerDocument === document && target.matches(':enabled');
  const watch = (event) => reportActivation(opensChooser(event.composedPath()[0]), false);
  addEventListener('click', watch, true);
  addEventListener('DOMActivate', watch, true);
  const press = (event) => reportActivation(false, event.isTrusted === true);
  addEventListener('mousedown', press, true);
  addEventListener('keydown', press, true);
}))JS";

void runSetup(JSCContext* context, const char* source, std::initializer_list<JSCValue*> arguments) {
  g_autoptr(JSCValue) setup = jsc_context_evaluate(context, source, -1);
  if (setup != nullptr && jsc_value_is_function(setup)) {
    std::vector<JSCValue*> values(arguments);
    g_autoptr(JSCValue) result = jsc_value_function_callv(setup, values.size(), values.data());
  }
  jsc_context_clear_exception(context);
}

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                           gpointer) {
  using orvelle::channel::kSpeechInputHandler;
  using orvelle::channel::kToggleFullscreenHandler;
  g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, world);
  auto handler = [&](const char* name) {
    return nativeFunction(context, "postMessage", G_CALLBACK(postMessage),
                          Binding(page, frame, world, name));
  };
  g_autoptr(JSCValue) toggleFullscreenName =
      jsc_value_new_string(context, kToggleFullscreenHandler);
  g_autoptr(JSCValue) toggleFullscreen = handler(kToggleFullscreenHandler);
  g_autoptr(JSCValue) speechInputName = jsc_value_new_string(context, kSpeechInputHandler);
  g_autoptr(JSCValue) speechInput = handler(kSpeechInputHandler);
  g_autoptr(JSCValue) pageReport =
      nativeFunction(context, "reportActivation", G_CALLBACK(reportActivation),
                     Binding(page, frame, world, nullptr), 2);
  runSetup(context, kPageWorldSetup,
           {toggleFullscreenName, toggleFullscreen, speechInputName, speechInput, pageReport});

  g_autoptr(JSCContext) isolated =
      webkit_frame_get_js_context_for_script_world(frame, privateWorld);
  g_autoptr(JSCValue) privateReport =
      nativeFunction(isolated, "reportActivation", G_CALLBACK(reportActivation),
                     Binding(page, frame, privateWorld, nullptr), 2);
  runSetup(isolated, kPrivateWorldSetup, {privateReport});
}

void initialize() {
  // In the web process's own log, on the same wall clock as the application's trace.
  orvelle::traceStartup("web process extension loaded");
  privateWorld = webkit_script_world_new();
  // For the web process's whole life, as the world it is connected to lasts.
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(onWindowObjectCleared), nullptr);
}

}  // namespace

// The entry point WebKit looks for: its name differs between the two APIs.
#if ORVELLE_GTK3
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  initialize();
}
#else
extern "C" G_MODULE_EXPORT void webkit_web_process_extension_initialize(
    WebKitWebProcessExtension*) {
  initialize();
}
#endif
