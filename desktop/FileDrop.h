// Files dragged onto the main window. The toolkit's drop target on the window takes only drags
// that carry files and refuses every other kind (text, images, markup) without asking; while a
// dialog of the application holds the window it refuses every drag. Nothing dragged onto the
// window reaches its web view: the page sees no drag, whatever it listens for.
#pragma once

#include <string>
#include <vector>

namespace orvelle {

class FileDropHandler {
 public:
  virtual ~FileDropHandler() = default;
  // Whether a drag of these files would be taken if it were dropped now; asked while it moves
  // over the window, and the user is shown the answer. `paths` holds each dragged file's local
  // path in the drag's order, or an empty text for one that is not a local file.
  virtual bool acceptsDrop(const std::vector<std::string>& paths) = 0;
  // A drag was dropped on the window; `paths` as for `acceptsDrop`. Runs on the main thread.
  virtual void dropFiles(const std::vector<std::string>& paths) = 0;
};

}  // namespace orvelle
