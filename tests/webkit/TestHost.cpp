/*
 * Puts a web view in a window beside two loopback HTTP servers and turns what happens into a log
 * that tests poll. Pages are stored by path and looked up, with their origin placeholders filled
 * in, at each request. The servers answer from the default main context, so a page arrives only
 * while waitFor or another caller iterates it. A test therefore serves its pages, loads an
 * address, sends input and then waits.
 */
#include "tests/webkit/TestHost.h"

#if ORVELLE_GTK3
#include <gdk/gdkx.h>
#else
#include <gdk/x11/gdkx.h>
#endif

#include <stdexcept>

#include "webkit/PageChannel.h"

namespace orvelle::test {
namespace {

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // expanded again and the loop ends.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

void runCommand(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  // The pointers borrow from `arguments`, which outlives the synchronous spawn; the list must end
  // in a null pointer.
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  int status = 0;
  g_autoptr(GError) error = nullptr;
  // This blocks until the command exits, and a nonzero exit status throws just as a failed start
  // does.
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                    nullptr, &status, &error) ||
      !g_spawn_check_wait_status(status, nullptr)) {
    throw std::runtime_error("command failed: " + arguments.front());
  }
}

}  // namespace

void initToolkit() {
#if ORVELLE_GTK3
  gtk_init(nullptr, nullptr);
#else
  gtk_init();
#endif
}

TestHost::TestHost(WebKitWebView* hosted) {
  initToolkit();
  serverA_.reset(startServer(originA_));
  serverB_.reset(startServer(originB_));

  // With a hosted view no handler here fills the log, so waitForText would run to its time limit.
  if (hosted != nullptr) {
    view_ = hosted;
  } else {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit::preparePageChannel(context, ORVELLE_TEST_EXTENSION_DIRECTORY);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    webkit::PageChannelEvents events;
    events.message = [this](const PageMessage& message) {
      log.push_back({HostEvent::Kind::message, message, {}});
    };
    events.activation = [this](const Activation& activation) {
      log.push_back({HostEvent::Kind::activation, {}, activation});
    };
    channel_ = webkit::connectPageChannel(view_, std::move(events));
    g_signal_connect(
        view_, "run-file-chooser",
        G_CALLBACK(
            +[](WebKitWebView*, WebKitFileChooserRequest* request, gpointer self) -> gboolean {
              static_cast<TestHost*>(self)->log.push_back({HostEvent::Kind::fileChooser, {}, {}});
              webkit_file_chooser_request_cancel(request);
              // TRUE stops WebKit's default handler, so no file dialog opens; the request was
              // already answered by the cancel.
              return TRUE;
            }),
        this);
  }

#if ORVELLE_GTK3
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // GTK 3 widgets start hidden, and presenting the window does not show its child.
  gtk_widget_show(GTK_WIDGET(view_));
#else
  window_ = gtk_window_new();
  gtk_window_set_child(GTK_WINDOW(window_), GTK_WIDGET(view_));
#endif
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
  gtk_window_present(GTK_WINDOW(window_));
}

TestHost::~TestHost() {
#if ORVELLE_GTK3
  gtk_widget_destroy(window_);
#else
  gtk_window_destroy(GTK_WINDOW(window_));
#endif
}

SoupServer* TestHost::startServer(std::string& origin) {
  g_autoptr(SoupServer) server = soup_server_new(nullptr, nullptr);
  // A null path makes this the handler for every path; `this` tells it which host's pages to use.
  soup_server_add_handler(server, nullptr, handleRequest, this, nullptr);
  g_autoptr(GError) error = nullptr;
  // Port 0 lets the system pick a free port, which is read back below to build the origin.
  if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error))
    throw std::runtime_error(error->message);
  g_autoslist(GUri) uris = soup_server_get_uris(server);
  origin = "http://127.0.0.1:" + std::to_string(g_uri_get_port(static_cast<GUri*>(uris->data)));
  // Stealing the pointer keeps g_autoptr from releasing the server on return; the caller takes
  // over the reference.
  return static_cast<SoupServer*>(g_steal_pointer(&server));
}

void TestHost::handleRequest(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                             gpointer data) {
  auto& self = *static_cast<TestHost*>(data);
  // The query is part of the key: a request for "/child?x" finds only a page served as "/child?x",
  // not one served as "/child", and gets a 404 otherwise.
  std::string key = path;
  if (const char* query = g_uri_get_query(soup_server_message_get_uri(message)))
    key += std::string("?") + query;
  const auto page = self.pages_.find(key);
  if (page == self.pages_.end()) {
    soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
    return;
  }
  const std::string html = self.expand(page->second.html);
  soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  if (!page->second.contentSecurityPolicy.empty())
    soup_message_headers_append(headers, "Content-Security-Policy",
                                page->second.contentSecurityPolicy.c_str());
  // `html` is a local string, so libsoup must copy it before this function returns.
  soup_server_message_set_response(message, "text/html; charset=utf-8", SOUP_MEMORY_COPY,
                                   html.data(), html.size());
}

std::string TestHost::expand(const std::string& text) const {
  return replaceAll(replaceAll(text, "{A}", originA_), "{B}", originB_);
}

void TestHost::serve(const std::string& path, TestPage page) { pages_[path] = std::move(page); }

void TestHost::load(const std::string& address) {
  // Clearing first keeps messages logged for an earlier page from satisfying the next wait.
  log.clear();
  webkit_web_view_load_uri(view_, address.c_str());
}

bool TestHost::waitFor(const std::function<bool()>& done, double seconds) {
  // The deadline is in microseconds on the monotonic clock: 0.5 seconds adds 500000, and changes
  // to the wall clock don't matter.
  const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
  // The iteration below blocks until some source is ready. This 20 ms tick wakes it on an idle
  // loop, so the condition and the deadline are still checked.
  guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  // Asked once more, so a condition met by the last iteration counts even if the deadline has
  // passed.
  return done();
}

bool TestHost::waitForText(const std::string& text, double seconds) {
  return waitFor(
      [&] {
        for (const auto& event : log)
          if (event.kind == HostEvent::Kind::message && event.message.name == "speechInput" &&
              event.message.body.kind == PageMessageBody::Kind::text &&
              event.message.body.text == text)
            return true;
        return false;
      },
      seconds);
}

void TestHost::settle(double seconds) {
  // The condition never holds, so the loop runs for the full time.
  waitFor([] { return false; }, seconds);
}

void TestHost::clickAt(int x, int y) {
#if ORVELLE_GTK3
  int windowX = 0;
  int windowY = 0;
  if (!gtk_widget_translate_coordinates(GTK_WIDGET(view_), window_, x, y, &windowX, &windowY))
    throw std::runtime_error("the view is not in the window");
  const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(window_));
#else
  graphene_point_t inView = GRAPHENE_POINT_INIT(static_cast<float>(x), static_cast<float>(y));
  graphene_point_t inWindow;
  if (!gtk_widget_compute_point(GTK_WIDGET(view_), window_, &inView, &inWindow))
    throw std::runtime_error("the view is not in the window");
  const auto xid = gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window_)));
  const int windowX = static_cast<int>(inWindow.x);
  const int windowY = static_cast<int>(inWindow.y);
#endif
  // With --window the coordinates count from the window's corner, hence the translation above. The
  // page handles the click only once the main loop runs again.
  runCommand({"xdotool", "mousemove", "--window", std::to_string(xid), std::to_string(windowX),
              std::to_string(windowY), "click", "1"});
}

void TestHost::pressKey(const std::string& key) { runCommand({"xdotool", "key", key}); }

void TestHost::runScript(const std::string& script) {
  // Length -1 means NUL-terminated. With no callback the script's result and errors are dropped,
  // so a test sees only its effects.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

std::vector<PageMessage> TestHost::messages() const {
  std::vector<PageMessage> result;
  for (const auto& event : log)
    if (event.kind == HostEvent::Kind::message) result.push_back(event.message);
  return result;
}

}  // namespace orvelle::test
