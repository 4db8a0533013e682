// What the application shell reports to the system: the application's launch and end, the
// closing of its last window and the menu command that is the system's own. KitWindow
// implements it; the shells in gtk/ hold it and call it on the main thread.
#pragma once

namespace orvelle {

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  // The application has started and is active for the first time: the main window may be shown.
  virtual void applicationDidFinishLaunching() = 0;
  // Asked when the user has closed the application's last window: true to quit.
  virtual bool applicationShouldTerminateAfterLastWindowClosed() = 0;
  // The application is quitting (from the menu, a key, the last window's end or the session);
  // once this returns it goes without asking anything more.
  virtual void applicationWillTerminate() = 0;
  // "Import Kit Pairing…" was chosen in the application's menu.
  virtual void pairKit() = 0;
};

}  // namespace orvelle
