#include "gtk/WebKitViewAdapter.h"

#include <cmath>
#include <utility>
#include <vector>

#include "gtk/PageChannel.h"

namespace orvelle::gtk {
namespace {

std::optional<Address> parseUri(const char* uri) {
  if (uri == nullptr) return std::nullopt;
  return Address::parse(uri);
}

double monotonicSeconds() { return static_cast<double>(g_get_monotonic_time()) / G_USEC_PER_SEC; }

}  // namespace

WebKitViewAdapter::WebKitViewAdapter(std::weak_ptr<KitWindow> delegate,
                                     const std::string& extensionDirectory)
    : delegate_(std::move(delegate)) {
  WebKitWebContext* context = webkit_web_context_get_default();
  preparePageChannel(context, extensionDirectory);
  // WebKit would keep its website data under the program's name, which is also the folder of
  // the kit pairing files; give it a folder of its own, named by the application id.
  const std::string dataDirectory = std::string(g_get_user_data_dir()) + "/" + ORVELLE_APP_ID;
  const std::string cacheDirectory = std::string(g_get_user_cache_dir()) + "/" + ORVELLE_APP_ID;
  WebKitNetworkSession* session =
      webkit_network_session_new(dataDirectory.c_str(), cacheDirectory.c_str());
  view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "network-session", session, nullptr)));
  g_object_unref(session);
  // A document restored from the page cache commits with the address its page last gave its
  // history entry, not the one it was loaded from; without the cache every commit is a load.
  webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(view_), FALSE);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
  g_signal_connect(view_, "run-file-chooser", G_CALLBACK(onRunFileChooser), this);
  g_signal_connect(view_, "create", G_CALLBACK(onCreate), this);

  PageChannelEvents events;
  events.message = [this](const PageMessage& message) {
    if (auto delegate = delegate_.lock()) delegate->didReceiveScriptMessage(message);
  };
  events.activation = [this](const Activation& activation) {
    if (activation.userInput) pressUnaccounted_ = false;
    lastActivation_ = activation;
    lastActivation_->time = monotonicSeconds();
  };
  connectPageChannel(view_, std::move(events));

  // Every press the user makes on the view, seen before the view passes it to the page.
  pressWatch_ = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(pressWatch_, GTK_PHASE_CAPTURE);
  g_signal_connect(pressWatch_, "event", G_CALLBACK(onInputEvent), this);
  gtk_widget_add_controller(GTK_WIDGET(view_), pressWatch_);  // the view owns it
}

WebKitViewAdapter::~WebKitViewAdapter() {
  clearLoadTimeout();
  g_signal_handlers_disconnect_by_data(pressWatch_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_object_unref(view_);
}

std::optional<Address> WebKitViewAdapter::currentAddress() {
  return parseUri(webkit_web_view_get_uri(view_));
}

void WebKitViewAdapter::load(const Address& address, double timeoutSeconds) {
  WebKitURIRequest* request = webkit_uri_request_new(address.text.c_str());
  webkit_web_view_load_request(view_, request);
  g_object_unref(request);
  // The request gives up when the page has not started arriving within the time-out.
  clearLoadTimeout();
  loadTimeout_ = g_timeout_add_seconds(
      static_cast<guint>(std::lround(timeoutSeconds)),
      [](gpointer data) -> gboolean {
        auto* self = static_cast<WebKitViewAdapter*>(data);
        self->loadTimeout_ = 0;
        webkit_web_view_stop_loading(self->view_);
        return G_SOURCE_REMOVE;
      },
      this);
}

void WebKitViewAdapter::clearLoadTimeout() {
  if (loadTimeout_ != 0) g_source_remove(loadTimeout_);
  loadTimeout_ = 0;
}

void WebKitViewAdapter::callPageFunction(const std::string& script, const std::string& argumentName,
                                         const std::string& argumentValue) {
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&arguments, "{sv}", argumentName.c_str(),
                        g_variant_new_string(argumentValue.c_str()));
  webkit_web_view_call_async_javascript_function(
      view_, script.c_str(), static_cast<gssize>(script.size()), g_variant_builder_end(&arguments),
      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebKitViewAdapter::executeEditingCommand(const char* command) {
  webkit_web_view_execute_editing_command(view_, command);
}

gboolean WebKitViewAdapter::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;  // responses: the default handling
  auto* self = static_cast<WebKitViewAdapter*>(data);
  auto delegate = self->delegate_.lock();
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::optional<Address> requested =
      parseUri(request != nullptr ? webkit_uri_request_get_uri(request) : nullptr);
  if (delegate && delegate->decidePolicyForNavigationAction(requested) == NavigationDecision::allow)
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

void WebKitViewAdapter::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebKitViewAdapter*>(data);
  auto delegate = self->delegate_.lock();
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      self->loadFailed_ = false;
      self->lastActivation_.reset();
      if (delegate) delegate->didStartProvisionalNavigation();
      break;
    case WEBKIT_LOAD_COMMITTED:
      self->clearLoadTimeout();
      // A new document: where it came from is known only now, before any of its scripts runs.
      self->loadedAddress_ = self->currentAddress();
      self->lastActivation_.reset();
      break;
    case WEBKIT_LOAD_FINISHED:
      self->clearLoadTimeout();
      // WebKitGTK reports FINISHED after a failed load too; that is not a finished page.
      if (!self->loadFailed_ && delegate) delegate->didFinishNavigation();
      self->loadFailed_ = false;
      break;
    default:
      break;
  }
}

gboolean WebKitViewAdapter::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*,
                                         gpointer data) {
  auto* self = static_cast<WebKitViewAdapter*>(data);
  self->loadFailed_ = true;
  self->clearLoadTimeout();
  return TRUE;  // handled: no error page
}

void WebKitViewAdapter::onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                               gpointer data) {
  auto* self = static_cast<WebKitViewAdapter*>(data);
  self->loadedAddress_.reset();  // no document is shown any more
  self->lastActivation_.reset();
  if (auto delegate = self->delegate_.lock()) delegate->webContentProcessDidTerminate();
}

gboolean WebKitViewAdapter::onRunFileChooser(WebKitWebView* view, WebKitFileChooserRequest* request,
                                             gpointer data) {
  auto* self = static_cast<WebKitViewAdapter*>(data);
  auto delegate = self->delegate_.lock();
  // The request itself names no frame: it is credited to the activation reported just before
  // it, if that one is beyond doubt; a later request needs an activation of its own.
  const double now = monotonicSeconds();
  if (self->lastActivation_)
    g_debug("file request %.1f ms after the last activation",
            (now - self->lastActivation_->time) * 1000);
  const RequestingFrame frame =
      attributeFileRequest(self->lastActivation_, now, self->pressUnaccounted_);
  self->lastActivation_.reset();
  if (!delegate) {
    webkit_file_chooser_request_cancel(request);
    return TRUE;
  }
  g_object_ref(request);
  delegate->runOpenPanel(view, frame, [request](std::optional<std::vector<std::string>> paths) {
    if (paths && !paths->empty()) {
      std::vector<const char*> list;
      for (const std::string& path : *paths) list.push_back(path.c_str());
      list.push_back(nullptr);
      webkit_file_chooser_request_select_files(request, list.data());
    } else {
      webkit_file_chooser_request_cancel(request);
    }
    g_object_unref(request);
  });
  return TRUE;
}

gboolean WebKitViewAdapter::onInputEvent(GtkEventControllerLegacy*, GdkEvent* event,
                                         gpointer data) {
  switch (gdk_event_get_event_type(event)) {
    case GDK_BUTTON_PRESS:
    case GDK_KEY_PRESS:
    case GDK_TOUCH_BEGIN:
      static_cast<WebKitViewAdapter*>(data)->pressUnaccounted_ = true;
      break;
    default:
      break;
  }
  return FALSE;  // the view handles the event as ever
}

GtkWidget* WebKitViewAdapter::onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // the application never opens a second window
}

}  // namespace orvelle::gtk
