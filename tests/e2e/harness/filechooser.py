"""Choosing a file in one of the application's GTK file choosers as a user does: putting its
full path into the chooser's location field, looking at the field before pressing Return."""

from .a11y import Atspi
from .wait import Timeout, stays_false, wait_until

# The titles of the application's two choosers.
PAIRING_TITLE = "Import Kit Pairing"
UPLOAD_TITLE = "Choose a File to Upload"

# How often the user presses Ctrl+L, or puts the path in again, before giving up.
_TRIES = 4
# How long the field must keep the path before it counts as settled: the field's completion
# works after a pause in the input, from a folder listing it loads in the background.
_SETTLE = 0.6


def _field_text(session, app, title):
    """The text of the text field that has the focus in the chooser titled `title`, or None
    (the focus elsewhere, or the chooser not listed by assistive technology yet)."""
    try:
        focus = session.a11y.focus(app.pid, window=title)
    except RuntimeError:
        return None
    if focus is None or focus[0] not in (Atspi.Role.TEXT, Atspi.Role.ENTRY):
        return None
    return focus[2]


def enter_path(session, app, dialog, title, path):
    """Put `path` into the location field of the chooser `dialog` (X window id), titled `title`,
    and check it is there and stays; the caller presses Return.

    Ctrl+L opens the field and gives it the focus. GTK 3 toggles: where the field was open and
    focused already, Ctrl+L closes it, so the user looks and presses it again. The whole path
    then goes in as one edit, as assistive technology (or a paste) puts it: typed key by key,
    the field's inline completion can insert a folder's name while later keys are still on
    their way, and GTK 4.18 leaves the cursor before the inserted text, so the rest of the path
    lands in front of it. One edit of the whole text leaves completion nothing to add to an
    existing file's full path. A field that shows anything else is filled again."""
    for _ in range(_TRIES):
        session.x.key("ctrl+l", dialog)
        try:
            wait_until(lambda: _field_text(session, app, title) is not None, timeout=3)
        except Timeout:
            continue
        try:
            session.a11y.set_focus_text(app.pid, path, window=title)
        except RuntimeError:  # the focus moved on between the look and the edit
            continue
        try:
            wait_until(lambda: _field_text(session, app, title) == path, timeout=3)
        except Timeout:
            continue
        if stays_false(lambda: _field_text(session, app, title) != path, _SETTLE):
            return
    raise AssertionError(f"could not put {path!r} into the location field of {title!r}; "
                         f"its focused field holds {_field_text(session, app, title)!r}")
