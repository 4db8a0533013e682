// What the web view reports to the system: the navigations it is about to make, the progress of
// its loads, the end of its web process, the pages' file requests and their messages. KitWindow
// implements it; the view adapter in webkit/ holds it and calls it on the main thread, never
// after the delegate has gone.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/FileRequest.h"
#include "desktop/PageMessage.h"

namespace orvelle {

enum class NavigationDecision { allow, cancel };

// Why the view's web process (the one that runs its pages) ended.
enum class WebProcessEnd {
  crashed,
  exceededMemoryLimit,
  endedByApplication,  // the application itself asked for it
};

// Chosen file paths, or absent when the user cancelled.
using OpenPanelCompletion = std::function<void(std::optional<std::vector<std::string>>)>;

class WebViewDelegate {
 public:
  virtual ~WebViewDelegate() = default;
  // Asked before any frame of the view loads an address or a page opens a window; `requested`
  // is the request's address as the view has it, absent when it has none. The view goes
  // nowhere unless the answer is `allow`; a window is never opened either way.
  virtual NavigationDecision decidePolicyForNavigationAction(
      const std::optional<std::string>& requested) = 0;
  // The main frame started loading a document.
  virtual void didStartProvisionalNavigation() = 0;
  // The main frame's document finished loading; not after a load that failed or was stopped.
  virtual void didFinishNavigation() = 0;
  // The view's web process ended; the view shows no document until it loads one again.
  virtual void webContentProcessDidTerminate(WebProcessEnd end) = 0;
  // A page asked for files. `completion` must run exactly once, on the main thread: with the
  // paths to hand to the page, or absent to refuse or cancel the request.
  virtual void runOpenPanel(const FileRequest& request, OpenPanelCompletion completion) = 0;
  // A page posted a message on one of the two channels ("toggleFullscreen", "speechInput").
  virtual void didReceiveScriptMessage(const PageMessage& message) = 0;
};

}  // namespace orvelle
