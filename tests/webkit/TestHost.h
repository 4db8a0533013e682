// A small host for the web process extension: a GTK window with a web view that uses the
// application's page channel (its own, or one the test made), two local HTTP servers (two
// origins on 127.0.0.1) serving pages that the test defines, and a log of what the channel
// delivered.
#pragma once

#include <gtk/gtk.h>
#include <libsoup/soup.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "desktop/FileRequest.h"
#include "desktop/PageMessage.h"
#include "glib/GObjectPtr.h"
#include "glib/SignalConnection.h"
#include "webkit/WebKitApi.h"

namespace orvelle::test {

struct TestPage {
  std::string html;
  std::string contentSecurityPolicy;  // sent as a header when not empty
};

// One thing that reached the host, in order of arrival.
struct HostEvent {
  enum class Kind { message, activation, fileChooser } kind;
  PageMessage message;    // kind == message
  Activation activation;  // kind == activation
};

// Opens the display; the host does it too, but a view to be hosted needs it first.
void initToolkit();

class TestHost {
 public:
  // With no view given, the host makes one of its own, with the page channel connected to its
  // log and every file request cancelled; a given view is only shown, the web context already
  // prepared for the page channel.
  explicit TestHost(WebKitWebView* hosted = nullptr);
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // "http://127.0.0.1:<port>" of the first and the second server.
  const std::string& originA() const { return originA_; }
  const std::string& originB() const { return originB_; }

  // Serves `page` at `path` (path and query, e.g. "/child?x") on both servers. In the page,
  // "{A}" and "{B}" stand for the two origins.
  void serve(const std::string& path, TestPage page);

  // Clears the log and loads `address`.
  void load(const std::string& address);

  // Runs the main loop until `done` holds or `seconds` pass; returns whether it holds.
  bool waitFor(const std::function<bool()>& done, double seconds = 10);
  // Waits until a "speechInput" message with exactly `text` arrived.
  bool waitForText(const std::string& text, double seconds = 10);
  // Runs the main loop for `seconds`, for checks that something does not arrive.
  void settle(double seconds);

  // A real pointer click (through the X server) at a point of the page, in CSS pixels from the
  // view's top-left corner.
  void clickAt(int x, int y);
  // A real key press (an X key symbol name, e.g. "space") to the focused element.
  void pressKey(const std::string& key);
  // Runs `script` in the main frame as the UI process does for the user.
  void runScript(const std::string& script);

  const void* view() const { return view_; }

  std::vector<HostEvent> log;
  std::vector<PageMessage> messages() const;

 private:
  static void handleRequest(SoupServer*, SoupServerMessage*, const char* path, GHashTable*,
                            gpointer self);
  std::string expand(const std::string& text) const;
  SoupServer* startServer(std::string& origin);

  GObjectPtr<SoupServer> serverA_;
  GObjectPtr<SoupServer> serverB_;
  std::string originA_;
  std::string originB_;
  std::map<std::string, TestPage> pages_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  SignalConnection channel_;
};

}  // namespace orvelle::test
