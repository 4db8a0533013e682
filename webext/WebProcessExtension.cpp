// Loaded by every web process of the application. In every frame it defines
// window.webkit.messageHandlers.toggleFullscreen and .speechInput, whose postMessage is a
// native function bound to that frame, and it watches for file input activations. Each report
// goes to the application with facts about the frame that no page script can change: the
// main-frame flag and address come from WebKit, the security origin is read in a private
// script world that page scripts cannot reach, and the posted value is classified natively.
#include <webkit/webkit-web-process-extension.h>

#include <string>

#include "webext/ChannelMessages.h"

namespace {

using orvelle::channel::BodyKind;

// Where the origin is read and file input clicks are watched. Created once per web process.
WebKitScriptWorld* privateWorld = nullptr;

// What a native function is bound to. Owned by the function; freed when it is collected.
struct Binding {
  GWeakRef page;
  GWeakRef frame;
  WebKitScriptWorld* world = nullptr;  // where the function lives
  const char* handlerName = nullptr;   // absent for the file input report

  Binding(WebKitWebPage* webPage, WebKitFrame* webFrame, WebKitScriptWorld* scriptWorld,
          const char* name)
      : world(scriptWorld), handlerName(name) {
    g_weak_ref_init(&page, webPage);
    g_weak_ref_init(&frame, webFrame);
  }
  ~Binding() {
    g_weak_ref_clear(&page);
    g_weak_ref_clear(&frame);
  }
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;
};

struct Sender {
  WebKitWebPage* page = nullptr;
  WebKitFrame* frame = nullptr;
  ~Sender() {
    if (page != nullptr) g_object_unref(page);
    if (frame != nullptr) g_object_unref(frame);
  }
  bool live() const { return page != nullptr && frame != nullptr; }
};

// The live page and frame of a binding, provided the function was called in the frame's current
// document. A function kept by some script from a document the frame has since replaced does
// nothing; a document brought back from the back/forward cache is current again.
void resolve(Binding& binding, JSCContext* callContext, Sender& sender) {
  sender.page = static_cast<WebKitWebPage*>(g_weak_ref_get(&binding.page));
  sender.frame = static_cast<WebKitFrame*>(g_weak_ref_get(&binding.frame));
  if (!sender.live()) return;
  g_autoptr(JSCContext) current =
      webkit_frame_get_js_context_for_script_world(sender.frame, binding.world);
  if (current != callContext) g_clear_object(&sender.frame);
}

// The security origin of the frame's current document as it serialises itself, read in the
// private world, where self.origin is the platform's own accessor.
std::string readSecurityOrigin(WebKitFrame* frame) {
  std::string origin = "null";
  g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, privateWorld);
  if (context == nullptr) return origin;
  g_autoptr(JSCValue) value = jsc_context_evaluate(context, "self.origin", -1);
  if (value != nullptr && jsc_value_is_string(value)) {
    g_autofree char* text = jsc_value_to_string(value);
    if (text != nullptr) origin = text;
  }
  jsc_context_clear_exception(context);
  return origin;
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

void postMessage(JSCValue* body, gpointer data) {
  auto& binding = *static_cast<Binding*>(data);
  JSCContext* context = jsc_value_get_context(body);
  const BodyKind kind = classify(body);
  // The whole text, NUL characters included.
  g_autoptr(GBytes) text = kind == BodyKind::text ? jsc_value_to_string_as_bytes(body) : nullptr;
  jsc_context_clear_exception(context);
  if (text == nullptr) text = g_bytes_new(nullptr, 0);

  Sender sender;
  resolve(binding, context, sender);
  if (sender.live()) {
    const std::string origin = readSecurityOrigin(sender.frame);
    GVariant* parameters =
        g_variant_new("(su@aybmss)", binding.handlerName, static_cast<guint32>(kind),
                      g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, text, TRUE),
                      webkit_frame_is_main_frame(sender.frame), webkit_frame_get_uri(sender.frame),
                      origin.c_str());
    webkit_web_page_send_message_to_view(
        sender.page, webkit_user_message_new(orvelle::channel::kPageMessageName, parameters),
        nullptr, nullptr, nullptr);
  }
}

// Takes no argument from the page; the parameter only tells in which document it was called.
void reportFileInput(JSCValue* unused, gpointer data) {
  Sender sender;
  resolve(*static_cast<Binding*>(data), jsc_value_get_context(unused), sender);
  if (!sender.live()) return;
  GVariant* parameters =
      g_variant_new(orvelle::channel::kFileInputActivatedType,
                    webkit_frame_is_main_frame(sender.frame), webkit_frame_get_uri(sender.frame));
  webkit_web_page_send_message_to_view(
      sender.page, webkit_user_message_new(orvelle::channel::kFileInputActivatedName, parameters),
      nullptr, nullptr, nullptr);
}

void freeBinding(gpointer data) { delete static_cast<Binding*>(data); }

JSCValue* nativeFunction(JSCContext* context, const char* name, GCallback callback,
                         Binding* binding) {
  return jsc_value_new_function(context, name, callback, binding, freeBinding, G_TYPE_NONE, 1,
                                JSC_TYPE_VALUE);
}

// Runs in the page's world while its window object is new, before any of its scripts. Every
// object is frozen, every property fixed, and `webkit` cannot be deleted, replaced or shadowed
// by a global `let`. Descriptors have no prototype so nothing inherited can change their meaning.
//
// The file input reports cover inputs that are activated without an event reaching the window
// (a detached input's click(), showPicker(), dispatchEvent): each reports only for a file input
// of this frame's own document, checked through accessors taken here, before any page script.
constexpr char kPageWorldSetup[] = R"JS((function (toggleFullscreen, speechInput, reportFileInput) {
  'use strict';
  const { create, defineProperty, freeze, getOwnPropertyDescriptor } = Object;
  const apply = Reflect.apply;
  const fixed = (value) => ({ __proto__: null, value, enumerable: true });
  const handler = (postMessage) =>
    freeze(create(null, { postMessage: fixed(freeze(postMessage)) }));
  const messageHandlers = freeze(create(null, {
    toggleFullscreen: fixed(handler(toggleFullscreen)),
    speechInput: fixed(handler(speechInput)),
  }));
  defineProperty(globalThis, 'webkit',
                 fixed(freeze(create(null, { messageHandlers: fixed(messageHandlers) }))));

  const windowObject = globalThis;
  const inputType = getOwnPropertyDescriptor(HTMLInputElement.prototype, 'type').get;
  const ownerDocument = getOwnPropertyDescriptor(Node.prototype, 'ownerDocument').get;
  const eventType = getOwnPropertyDescriptor(Event.prototype, 'type').get;
  const isOwnFileInput = (element) => {
    try {
      return apply(inputType, element, []) === 'file' &&
             apply(ownerDocument, element, []) === windowObject.document;
    } catch (e) {
      return false;
    }
  };
  const isClick = (event) => {
    try {
      return apply(eventType, event, []) === 'click';
    } catch (e) {
      return false;
    }
  };
  const wrap = (prototype, name, activates) => {
    const original = prototype[name];
    if (typeof original !== 'function') return;
    const wrapper = { [name]() {
      if (isOwnFileInput(this) && activates(arguments)) reportFileInput();
      return apply(original, this, arguments);
    } }[name];
    defineProperty(prototype, name,
                   { __proto__: null, value: wrapper, writable: true, enumerable: true,
                     configurable: true });
  };
  wrap(HTMLElement.prototype, 'click', () => true);
  wrap(HTMLInputElement.prototype, 'showPicker', () => true);
  wrap(EventTarget.prototype, 'dispatchEvent', (args) => isClick(args[0]));
}))JS";

// Runs in the private world: every click that reaches the window (a user's click, a label's,
// keyboard activation, click() on a connected input) is seen here before the input acts on it.
constexpr char kPrivateWorldSetup[] = R"JS((function (reportFileInput) {
  'use strict';
  addEventListener('click', (event) => {
    const target = event.composedPath()[0];
    if (target instanceof HTMLInputElement && target.type === 'file') reportFileInput();
  }, true);
}))JS";

void runSetup(JSCContext* context, const char* source, JSCValue* first, JSCValue* second,
              JSCValue* third) {
  g_autoptr(JSCValue) setup = jsc_context_evaluate(context, source, -1);
  if (setup != nullptr && jsc_value_is_function(setup)) {
    g_autoptr(JSCValue) result =
        third != nullptr ? jsc_value_function_call(setup, JSC_TYPE_VALUE, first, JSC_TYPE_VALUE,
                                                   second, JSC_TYPE_VALUE, third, G_TYPE_NONE)
                         : jsc_value_function_call(setup, JSC_TYPE_VALUE, first, G_TYPE_NONE);
  }
  jsc_context_clear_exception(context);
}

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                           gpointer) {
  g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, world);
  g_autoptr(JSCValue) toggleFullscreen =
      nativeFunction(context, "postMessage", G_CALLBACK(postMessage),
                     new Binding(page, frame, world, orvelle::channel::kHandlerNames[0]));
  g_autoptr(JSCValue) speechInput =
      nativeFunction(context, "postMessage", G_CALLBACK(postMessage),
                     new Binding(page, frame, world, orvelle::channel::kHandlerNames[1]));
  g_autoptr(JSCValue) pageReport =
      nativeFunction(context, "reportFileInput", G_CALLBACK(reportFileInput),
                     new Binding(page, frame, world, nullptr));
  runSetup(context, kPageWorldSetup, toggleFullscreen, speechInput, pageReport);

  g_autoptr(JSCContext) isolated =
      webkit_frame_get_js_context_for_script_world(frame, privateWorld);
  g_autoptr(JSCValue) privateReport =
      nativeFunction(isolated, "reportFileInput", G_CALLBACK(reportFileInput),
                     new Binding(page, frame, privateWorld, nullptr));
  runSetup(isolated, kPrivateWorldSetup, privateReport, nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_process_extension_initialize(
    WebKitWebProcessExtension*) {
  privateWorld = webkit_script_world_new();
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(onWindowObjectCleared), nullptr);
}
