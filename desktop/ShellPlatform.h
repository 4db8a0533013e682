// What the application shell needs from the desktop: the application object, the main window
// and its web view, the child process of the local kit service, and the main loop. Addresses
// cross as the text of a URL. The adapters in glib/, gtk/, gtk3/ and gtk4/ implement these;
// KitWindow holds only these interfaces. What the platform reports to the system goes the other
// way, through desktop/ApplicationDelegate.h, desktop/WebViewDelegate.h and desktop/FileDrop.h.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/MainLoop.h"
#include "desktop/SpeechPlatform.h"
#include "desktop/WebViewDelegate.h"

namespace orvelle {

class WebView {
 public:
  virtual ~WebView() = default;
  // The identity page messages and file requests are compared against.
  virtual const void* identity() const = 0;
  // The address of the page now shown, or absent.
  virtual std::optional<std::string> currentAddress() = 0;
  // The address the document now shown was loaded from, as it was when that load committed,
  // whatever the page did to its address since; absent before the first commit.
  virtual std::optional<std::string> loadedAddress() = 0;
  virtual void load(const std::string& address, double timeoutSeconds) = 0;
  // Runs `script` as the body of an async function with one string parameter
  // `argumentName` = `argumentValue`, in the page's own world of the main frame; the outcome is
  // not observed.
  virtual void callPageFunction(const std::string& script, const std::string& argumentName,
                                const std::string& argumentValue) = 0;
};

struct OpenPanelOptions {
  std::string title;           // what the dialog is for, as its title
  bool jsonFilesOnly = false;  // otherwise any file; always one file, never a folder
};

class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual bool isKey() = 0;
  virtual void toggleFullScreen() = 0;
  // A modal dialog on this window for one file; `completion` runs once on the main thread, with
  // no file when the application quits first. The application's Quit key works in it.
  virtual void beginOpenPanel(const OpenPanelOptions& options, OpenPanelCompletion completion) = 0;
  // A message dialog in front of this window, named by `message`, with one button; it holds
  // this window only, as `beginActionSheet` does. Nothing follows its dismissal.
  virtual void beginAlertSheet(const std::string& message, const std::string& informative) = 0;
  // A message dialog in front of this window, named by `message`, whose one button `action` is
  // its default (Return presses it); Escape dismisses it. It holds this window only: the
  // application's menus and shortcuts (Quit among them) stay usable. `answered` runs once on the
  // main thread when the user closes it, with true when `action` was chosen; not at all when the
  // window or the application goes first.
  virtual void beginActionSheet(const std::string& message, const std::string& informative,
                                const std::string& action,
                                std::function<void(bool chosen)> answered) = 0;
};

class Application {
 public:
  virtual ~Application() = default;
  // Builds the web view (with its two page-message channels) and the main window around it,
  // shows the window and brings the application to the front.
  virtual void showMainWindow() = 0;
  virtual MainWindow* mainWindow() = 0;
  virtual WebView* webView() = 0;
  // The resource directory found from the running executable, or absent.
  virtual std::optional<std::string> resourceDirectory() = 0;
  virtual bool isActive() = 0;
  // An application-modal alert with one button; `dismissed` runs after the user closes it.
  virtual void runModalAlert(const std::string& message, const std::string& informative,
                             std::function<void()> dismissed) = 0;
  virtual void terminate() = 0;
  // Hands the address to the user's default application for it.
  virtual void openInDefaultBrowser(const std::string& address) = 0;
};

// The local kit service's process: started once, stdout a pipe.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Starts `executable` with no arguments and the inherited environment, stdin and stderr.
  // On success `originReader` runs once on a background thread with the bytes of one read of
  // the child's stdout (empty at end of file), and `terminationHandler` runs once on any thread
  // after the child has ended. On failure returns the launch error's description.
  virtual std::optional<std::string> launch(const std::string& executable,
                                            std::function<void(std::string)> originReader,
                                            std::function<void()> terminationHandler) = 0;
  virtual bool isRunning() = 0;
  // SIGTERM to the child and whatever it started, without waiting.
  virtual void terminate() = 0;
};

struct ShellPlatform {
  Application* application = nullptr;
  ChildProcess* service = nullptr;
  MainLoop* mainLoop = nullptr;
  dictation::SpeechPlatform speech;
};

}  // namespace orvelle
