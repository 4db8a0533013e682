"""What the tests of the web view need beyond the basic stand-ins: a service that redirects and
drops connections (`routed`), clicks on page elements where the page says they are, the
application's web content processes, and its top-level windows.

Page scripts report where an element is with `PLACE_JS`: `place(element)` gives
{x, y, viewportHeight}, the element's centre in page coordinates and the height of the view;
`click_in_page` turns that into a real pointer click on the screen.
"""


from . import procs
from .services import StandIn

PLACE_JS = """
function place(element) {
  const r = element.getBoundingClientRect();
  return {x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2),
          viewportHeight: innerHeight};
}
"""


def routed(pages, redirects=None, drop=None, **config):
    """Serves `pages` like `services.recording`; `redirects` {path: address} answers 302;
    `drop` {path: n} closes the connection unanswered from the n-th request of path on."""
    return StandIn(dict(config, pages=pages, redirects=redirects or {}, drop=drop or {}),
                   module="routed_service")


def click_in_page(session, window, placed):
    """Click with the pointer at a point of the page in the main window `window`.

    `placed` is what the page's `place()` reported. The web view fills the window below the menu
    bar, so its top is the window's height minus the view's.
    """
    x, y, _, height = session.x.geometry(window)
    top = height - placed["viewportHeight"]
    session.x.activate(window)
    session.x.click(x + placed["x"], y + top + placed["y"])


def web_processes(app):
    """Pids of the application's living web content processes."""
    found = []
    for pid in procs.descendants(app.pid):
        try:
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        # The kernel keeps 15 characters of the name: "WebKitWebProces".
        if name.startswith("WebKitWebProces"):
            found.append(pid)
    return found


# Window types of the application's windows that are not windows of their own: a tooltip (the
# file input's "no file selected") or a popover shows as one of these.
_TRANSIENT_TYPES = ("_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_TOOLTIP",
                    "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
                    "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_NOTIFICATION",
                    "_NET_WM_WINDOW_TYPE_DND")


def top_level_windows(app):
    """The application's visible top-level X windows (the main window, dialogs, any other), not
    counting tooltips and popovers, nor a window that went away while it was being looked at."""
    found = []
    for w in app.x_windows():
        kind = app.session.x.window_type(w)
        if kind is not None and not any(t in kind for t in _TRANSIENT_TYPES):
            found.append(w)
    return found


def dialogs(app, main_window):
    """The application's top-level windows other than `main_window`."""
    return [w for w in top_level_windows(app) if w != main_window]
