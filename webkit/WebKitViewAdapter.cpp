#include "webkit/WebKitViewAdapter.h"

#include <cmath>
#include <utility>
#include <vector>

#include "glib/GObjectPtr.h"
#include "glib/SignalConnection.h"
#include "glib/StartupTrace.h"
#include "web/PageZoom.h"
#include "web/ResponsePolicy.h"
#include "webkit/PageChannel.h"
#include "webkit/WebKitApi.h"

namespace orvelle::webkit {
namespace {

const char* terminationReasonText(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it exceeded its memory limit";
    default:
      return "it was ended";
  }
}

WebProcessEnd webProcessEnd(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return WebProcessEnd::crashed;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return WebProcessEnd::exceededMemoryLimit;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return WebProcessEnd::endedByApplication;
    default:
      return WebProcessEnd::crashed;  // a reason this build does not know: not asked for
  }
}

std::optional<std::string> optionalUri(const char* uri) {
  if (uri == nullptr) return std::nullopt;
  return std::string(uri);
}

// The response to a frame's load: shown, or dropped when it would become a download.
void decideResponsePolicy(WebKitResponsePolicyDecision* responseDecision) {
  // WebKit's own handling would save an attachment, in any frame, as a download.
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(responseDecision);
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  std::vector<std::string_view> dispositions;
  if (headers != nullptr) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
      if (g_ascii_strcasecmp(name, "Content-Disposition") == 0) dispositions.emplace_back(value);
    }
  }
  const bool canShow =
      webkit_response_policy_decision_is_mime_type_supported(responseDecision) != FALSE;
  if (decideResponse(canShow, dispositions) == ResponseDecision::show) {
    webkit_policy_decision_use(WEBKIT_POLICY_DECISION(responseDecision));
  } else {
    g_debug("response of %s dropped", webkit_uri_response_get_uri(response));
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(responseDecision));
  }
}

// Context menu entries that stay: editing, spelling, copying to the clipboard, the media
// element's own controls, and history moves and reloads, which pass the navigation policy like
// any other navigation. Everything else (downloads, new windows, the inspector, video full
// screen, entries this list does not know) loads or shows something around the policy.
bool keepsContextMenuAction(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU:
    case WEBKIT_CONTEXT_MENU_ACTION_BOLD:
    case WEBKIT_CONTEXT_MENU_ACTION_ITALIC:
    case WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE:
    case WEBKIT_CONTEXT_MENU_ACTION_OUTLINE:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_AUDIO_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS:
    case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_LOOP:
    case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY:
    case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PAUSE:
    case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_MUTE:
      return true;
    default:
      return false;
  }
}

// Removes the entries that do not stay, in submenus too, and the separators left with nothing
// between them.
void filterContextMenu(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuItem*> items;
  for (GList* i = webkit_context_menu_get_items(menu); i != nullptr; i = i->next)
    items.push_back(WEBKIT_CONTEXT_MENU_ITEM(i->data));
  bool separatorAllowed = false;
  for (WebKitContextMenuItem* item : items) {
    if (webkit_context_menu_item_is_separator(item)) {
      if (separatorAllowed)
        separatorAllowed = false;
      else
        webkit_context_menu_remove(menu, item);
      continue;
    }
    if (!keepsContextMenuAction(webkit_context_menu_item_get_stock_action(item))) {
      webkit_context_menu_remove(menu, item);
      continue;
    }
    if (WebKitContextMenu* submenu = webkit_context_menu_item_get_submenu(item))
      filterContextMenu(submenu);
    separatorAllowed = true;
  }
  GList* last = g_list_last(webkit_context_menu_get_items(menu));
  if (last != nullptr &&
      webkit_context_menu_item_is_separator(WEBKIT_CONTEXT_MENU_ITEM(last->data)))
    webkit_context_menu_remove(menu, WEBKIT_CONTEXT_MENU_ITEM(last->data));
}

double monotonicSeconds() { return static_cast<double>(g_get_monotonic_time()) / G_USEC_PER_SEC; }

// Answers a page's file request exactly once: with the files chosen, or cancelled, also when
// whoever was to answer lets go of it without doing so.
class FileChooserAnswer {
 public:
  explicit FileChooserAnswer(WebKitFileChooserRequest* request)
      : request_(WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request))) {}
  ~FileChooserAnswer() {
    if (request_ != nullptr) webkit_file_chooser_request_cancel(request_.get());
  }
  FileChooserAnswer(const FileChooserAnswer&) = delete;
  FileChooserAnswer& operator=(const FileChooserAnswer&) = delete;

  void answer(const std::optional<std::vector<std::string>>& paths) {
    if (request_ == nullptr) return;
    const GObjectPtr<WebKitFileChooserRequest> request = std::move(request_);
    if (!paths || paths->empty()) {
      webkit_file_chooser_request_cancel(request.get());
      return;
    }
    std::vector<const char*> list;
    for (const std::string& path : *paths) list.push_back(path.c_str());
    list.push_back(nullptr);
    webkit_file_chooser_request_select_files(request.get(), list.data());
  }

 private:
  GObjectPtr<WebKitFileChooserRequest> request_;
};

#if ORVELLE_GTK3
gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                       gpointer) {
#else
gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer) {
#endif
  filterContextMenu(menu);
  return webkit_context_menu_get_n_items(menu) == 0;  // nothing left: no menu at all
}

GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // the application never opens a second window
}

gboolean onAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) {
  // No sign-in sheet: the load goes on without credentials and the frame shows the server's
  // answer to that.
  g_debug("authentication for %s refused", webkit_authentication_request_get_host(request));
  webkit_authentication_request_authenticate(request, nullptr);
  return TRUE;
}

gboolean onPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Nothing in the application asks a page for a permission: pointer lock and every other
  // request are refused.
  g_debug("%s refused", G_OBJECT_TYPE_NAME(request));
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  // No dialog of the page's own: alert() shows nothing, confirm() answers no, prompt() answers
  // null, and leaving a page is never held up by a question.
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      break;
    default:
      break;
  }
  return TRUE;
}

gboolean onPrint(WebKitWebView*, WebKitPrintOperation*, gpointer) {
  return TRUE;  // window.print() opens no print dialog
}

gboolean onRunColorChooser(WebKitWebView*, WebKitColorChooserRequest* request, gpointer) {
  // A colour input opens no chooser window, whether the user clicked it or a script asked: the
  // input keeps the colour it had.
  g_debug("colour chooser refused");
  webkit_color_chooser_request_cancel(request);
  return TRUE;
}

void onDownloadStarted(GObject*, WebKitDownload* download, gpointer) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  g_debug("download of %s cancelled",
          request != nullptr ? webkit_uri_request_get_uri(request) : "(no address)");
  webkit_download_cancel(download);
}

#if ORVELLE_GTK3
using WebSession = WebKitWebContext;  // the context keeps the website data and downloads
#else
using WebSession = WebKitNetworkSession;
#endif

}  // namespace

// The view and what the adapter knows of it. Every handler connected here is owned by a
// connection below and goes with it: the view and the session may outlive the adapter (the
// window holds the view too), and nothing may call back in here once it has gone.
class WebKitViewAdapter::View {
 public:
  View(std::weak_ptr<WebViewDelegate> delegate, const std::string& extensionDirectory,
       bool drawsInSoftware);
  ~View();

  WebKitWebView* view() const { return view_.get(); }
  const std::optional<std::string>& loadedAddress() const { return loadedAddress_; }
  void load(const std::string& address, double timeoutSeconds);

 private:
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                 gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self);
  static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                     gpointer self);
  static gboolean onRunFileChooser(WebKitWebView*, WebKitFileChooserRequest*, gpointer self);
  static gboolean onInputEvent(GObject*, GdkEvent*, gpointer self);
  static void onStartingWebProcess(WebKitWebContext*, gpointer) {
    traceStartup("starting a web process");
  }
  void connect(gpointer instance, const char* signal, GCallback handler);
  void watchPresses();
  void clearLoadTimeout();
  void startWarmUp();
  void endWarmUp();

  std::weak_ptr<WebViewDelegate> delegate_;
  GObjectPtr<WebSession> session_;
  GObjectPtr<WebKitWebView> view_;
  // Hidden, until the first load has ended; its one handler only traces.
  GObjectPtr<WebKitWebView> warmUp_;
  SignalConnection warmUpLoad_;
  bool loadFailed_ = false;
  guint loadTimeout_ = 0;
  std::optional<std::string> loadedAddress_;
  // The last activation the extension reported in any frame since the main document changed.
  std::optional<Activation> lastActivation_;
  // The user pressed a pointer button or a key on the view, and no frame has reported it yet.
  bool pressUnaccounted_ = false;
  // Last, so that they go first: the handlers on the view, on its press controller (GTK 4) or
  // itself (GTK 3), on the session, and the page channel's, which captures this object.
  std::vector<SignalConnection> connections_;
};

WebKitViewAdapter::View::View(std::weak_ptr<WebViewDelegate> delegate,
                              const std::string& extensionDirectory, bool drawsInSoftware)
    : delegate_(std::move(delegate)) {
  // WebKit would keep its website data under the program's name, which is also the folder of
  // the kit pairing files; give it a folder of its own, named by the application id.
  const std::string dataDirectory = std::string(g_get_user_data_dir()) + "/" + ORVELLE_APP_ID;
  const std::string cacheDirectory = std::string(g_get_user_cache_dir()) + "/" + ORVELLE_APP_ID;
#if ORVELLE_GTK3
  g_autoptr(WebKitWebsiteDataManager) data =
      webkit_website_data_manager_new("base-data-directory", dataDirectory.c_str(),
                                      "base-cache-directory", cacheDirectory.c_str(), nullptr);
  session_.reset(webkit_web_context_new_with_website_data_manager(data));
  WebKitWebContext* context = session_.get();
  preparePageChannel(context, extensionDirectory);
  view_.reset(WEBKIT_WEB_VIEW(
      g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr))));
#else
  WebKitWebContext* context = webkit_web_context_get_default();
  preparePageChannel(context, extensionDirectory);
  session_.reset(webkit_network_session_new(dataDirectory.c_str(), cacheDirectory.c_str()));
  view_.reset(WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "network-session", session_.get(), nullptr))));
#endif
  // Nothing is ever downloaded. A download that starts anyway (a scripted <a download>) is
  // cancelled before WebKit asks where to save it, so no file is written or replaced.
  connect(session_.get(), "download-started", G_CALLBACK(onDownloadStarted));
  // WebKit asks for the extension's settings just before it starts each web process.
#if ORVELLE_GTK3
  connect(context, "initialize-web-extensions", G_CALLBACK(onStartingWebProcess));
#else
  connect(context, "initialize-web-process-extensions", G_CALLBACK(onStartingWebProcess));
#endif

  // The page's Fullscreen API stays off in every frame: full screen is the window's, changed
  // only on the workbench's request. No web inspector either.
  WebKitSettings* settings = webkit_web_view_get_settings(view_.get());
  webkit_settings_set_enable_fullscreen(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // A document restored from the page cache commits with the address its page last gave its
  // history entry, not the one it was loaded from; without the cache every commit is a load.
  webkit_settings_set_enable_page_cache(settings, FALSE);

  connect(view_.get(), "decide-policy", G_CALLBACK(onDecidePolicy));
  connect(view_.get(), "load-changed", G_CALLBACK(onLoadChanged));
  connect(view_.get(), "load-failed", G_CALLBACK(onLoadFailed));
  connect(view_.get(), "web-process-terminated", G_CALLBACK(onWebProcessTerminated));
  connect(view_.get(), "run-file-chooser", G_CALLBACK(onRunFileChooser));
  // What WebKit would otherwise do on its own: other windows, the context menu's loads, sign-in
  // sheets, permission grants, the page's own dialogs, printing and colour choosers.
  connect(view_.get(), "create", G_CALLBACK(onCreate));
  connect(view_.get(), "context-menu", G_CALLBACK(onContextMenu));
  connect(view_.get(), "authenticate", G_CALLBACK(onAuthenticate));
  connect(view_.get(), "permission-request", G_CALLBACK(onPermissionRequest));
  connect(view_.get(), "script-dialog", G_CALLBACK(onScriptDialog));
  connect(view_.get(), "print", G_CALLBACK(onPrint));
  connect(view_.get(), "run-color-chooser", G_CALLBACK(onRunColorChooser));

  PageChannelEvents events;
  events.message = [this](const PageMessage& message) {
    if (auto delegate = delegate_.lock()) delegate->didReceiveScriptMessage(message);
  };
  events.activation = [this](const Activation& activation) {
    if (activation.userInput) pressUnaccounted_ = false;
    lastActivation_ = activation;
    lastActivation_->time = monotonicSeconds();
  };
  connections_.push_back(connectPageChannel(view_.get(), std::move(events)));
  // Set before any web process starts: a web process that has started compositing loses its
  // page when the policy changes under it.
  if (drawsInSoftware) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  startWarmUp();

  watchPresses();
}

void WebKitViewAdapter::View::connect(gpointer instance, const char* signal, GCallback handler) {
  connections_.push_back(connectSignal(instance, signal, handler, this));
}

// Every press the user makes on the view, seen before the view passes it to the page.
void WebKitViewAdapter::View::watchPresses() {
#if ORVELLE_GTK3
  // The view's own handlers of these signals run after those connected here.
  for (const char* signal : {"button-press-event", "key-press-event", "touch-event"})
    connect(view_.get(), signal, G_CALLBACK(onInputEvent));
#else
  GtkEventController* controller = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(controller, GTK_PHASE_CAPTURE);
  connect(controller, "event", G_CALLBACK(onInputEvent));
  gtk_widget_add_controller(GTK_WIDGET(view_.get()), controller);  // the view owns it
#endif
}

// The first load would otherwise wait for a web process to start (its sandbox and the process
// itself take a quarter to half a second): a hidden view related to the shown one, and so served
// by the same web process, starts it now, while the window opens and the service starts. The
// hidden view's signals reach nothing but a trace, and it goes when the shown view's first load
// has ended, finished or failed.
void WebKitViewAdapter::View::startWarmUp() {
  warmUp_.reset(WEBKIT_WEB_VIEW(
      g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", view_.get(), nullptr))));
  warmUpLoad_ = connectSignal(warmUp_.get(), "load-changed",
                              G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                                if (event == WEBKIT_LOAD_FINISHED)
                                  traceStartup("web process warmed up");
                              }),
                              nullptr);
  traceStartup("warming up a web process");
  webkit_web_view_load_uri(warmUp_.get(), "about:blank");
}

void WebKitViewAdapter::View::endWarmUp() {
  warmUpLoad_.disconnect();
  warmUp_.reset();
}

WebKitViewAdapter::View::~View() {
  connections_.clear();
  clearLoadTimeout();
  endWarmUp();
}

void WebKitViewAdapter::View::load(const std::string& address, double timeoutSeconds) {
  traceStartup("load requested");
  g_autoptr(WebKitURIRequest) request = webkit_uri_request_new(address.c_str());
  webkit_web_view_load_request(view_.get(), request);
  // The request gives up when the page has not started arriving within the time-out.
  clearLoadTimeout();
  loadTimeout_ = g_timeout_add_seconds(
      static_cast<guint>(std::lround(timeoutSeconds)),
      [](gpointer data) -> gboolean {
        auto* self = static_cast<View*>(data);
        self->loadTimeout_ = 0;
        webkit_web_view_stop_loading(self->view_.get());
        return G_SOURCE_REMOVE;
      },
      this);
}

void WebKitViewAdapter::View::clearLoadTimeout() {
  if (loadTimeout_ != 0) g_source_remove(loadTimeout_);
  loadTimeout_ = 0;
}

gboolean WebKitViewAdapter::View::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                                 WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    decideResponsePolicy(WEBKIT_RESPONSE_POLICY_DECISION(decision));
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* self = static_cast<View*>(data);
  auto delegate = self->delegate_.lock();
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::optional<std::string> requested =
      optionalUri(request != nullptr ? webkit_uri_request_get_uri(request) : nullptr);
  if (delegate && delegate->decidePolicyForNavigationAction(requested) == NavigationDecision::allow)
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

void WebKitViewAdapter::View::onLoadChanged(WebKitWebView* view, WebKitLoadEvent event,
                                            gpointer data) {
  auto* self = static_cast<View*>(data);
  auto delegate = self->delegate_.lock();
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      self->loadFailed_ = false;
      self->lastActivation_.reset();
      if (delegate) delegate->didStartProvisionalNavigation();
      break;
    case WEBKIT_LOAD_COMMITTED:
      if (self->warmUp_ != nullptr) traceStartup("first load committed");
      self->clearLoadTimeout();
      // A new document: where it came from is known only now, before any of its scripts runs.
      self->loadedAddress_ = optionalUri(webkit_web_view_get_uri(view));
      self->lastActivation_.reset();
      break;
    case WEBKIT_LOAD_FINISHED:
      if (self->warmUp_ != nullptr) traceStartup("first load finished");
      self->clearLoadTimeout();
      self->endWarmUp();
      // WebKitGTK reports FINISHED after a failed load too; that is not a finished page.
      if (!self->loadFailed_ && delegate) delegate->didFinishNavigation();
      self->loadFailed_ = false;
      break;
    default:
      break;
  }
}

gboolean WebKitViewAdapter::View::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*,
                                               gpointer data) {
  auto* self = static_cast<View*>(data);
  self->loadFailed_ = true;
  self->clearLoadTimeout();
  return TRUE;  // handled: no error page
}

void WebKitViewAdapter::View::onWebProcessTerminated(WebKitWebView*,
                                                     WebKitWebProcessTerminationReason reason,
                                                     gpointer data) {
  auto* self = static_cast<View*>(data);
  g_warning("the page's web process ended: %s", terminationReasonText(reason));
  self->loadedAddress_.reset();  // no document is shown any more
  self->lastActivation_.reset();
  if (auto delegate = self->delegate_.lock())
    delegate->webContentProcessDidTerminate(webProcessEnd(reason));
}

gboolean WebKitViewAdapter::View::onRunFileChooser(WebKitWebView* view,
                                                   WebKitFileChooserRequest* request,
                                                   gpointer data) {
  auto* self = static_cast<View*>(data);
  FileRequest facts;
  facts.webView = view;
  facts.lastActivation = std::exchange(self->lastActivation_, std::nullopt);
  facts.time = monotonicSeconds();
  facts.pressUnaccounted = self->pressUnaccounted_;
  // A later request needs an activation of its own.
  if (facts.lastActivation)
    g_debug("file request %.1f ms after the last activation",
            (facts.time - facts.lastActivation->time) * 1000);
  auto answer = std::make_shared<FileChooserAnswer>(request);
  if (auto delegate = self->delegate_.lock()) {
    delegate->runOpenPanel(
        facts, [answer](std::optional<std::vector<std::string>> paths) { answer->answer(paths); });
  }
  return TRUE;  // answered now, later, or cancelled when the answer is let go unanswered
}

gboolean WebKitViewAdapter::View::onInputEvent(GObject*, GdkEvent* event, gpointer data) {
  switch (gdk_event_get_event_type(event)) {
    case GDK_BUTTON_PRESS:
    case GDK_KEY_PRESS:
    case GDK_TOUCH_BEGIN:
      static_cast<View*>(data)->pressUnaccounted_ = true;
      break;
    default:
      break;
  }
  return FALSE;  // the view handles the event as ever
}

WebKitViewAdapter::WebKitViewAdapter(std::weak_ptr<WebViewDelegate> delegate,
                                     const std::string& extensionDirectory, bool drawsInSoftware)
    : view_(std::make_unique<View>(std::move(delegate), extensionDirectory, drawsInSoftware)) {}

WebKitViewAdapter::~WebKitViewAdapter() = default;

GtkWidget* WebKitViewAdapter::widget() const { return GTK_WIDGET(view_->view()); }

const void* WebKitViewAdapter::identity() const { return view_->view(); }

std::optional<std::string> WebKitViewAdapter::currentAddress() {
  return optionalUri(webkit_web_view_get_uri(view_->view()));
}

std::optional<std::string> WebKitViewAdapter::loadedAddress() { return view_->loadedAddress(); }

void WebKitViewAdapter::load(const std::string& address, double timeoutSeconds) {
  view_->load(address, timeoutSeconds);
}

void WebKitViewAdapter::callPageFunction(const std::string& script, const std::string& argumentName,
                                         const std::string& argumentValue) {
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&arguments, "{sv}", argumentName.c_str(),
                        g_variant_new_string(argumentValue.c_str()));
  webkit_web_view_call_async_javascript_function(
      view_->view(), script.c_str(), static_cast<gssize>(script.size()),
      g_variant_builder_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebKitViewAdapter::executeEditingCommand(const char* command) {
  webkit_web_view_execute_editing_command(view_->view(), command);
}

// The whole page, text and images alike, as the view keeps its level across loads.
void WebKitViewAdapter::zoom(ZoomChange change) {
  webkit_web_view_set_zoom_level(
      view_->view(), zoomLevelAfter(webkit_web_view_get_zoom_level(view_->view()), change));
}

}  // namespace orvelle::webkit
