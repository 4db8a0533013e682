"""Choosing a file in one of the application's GTK file choosers as a user does: typing its full
path into the chooser's location field, looking at the field before pressing Return."""

from .a11y import Atspi
from .wait import Timeout, wait_until

# The titles of the application's two choosers.
PAIRING_TITLE = "Import Kit Pairing"
UPLOAD_TITLE = "Choose a File to Upload"

# How often the user presses Ctrl+L, or types the path again, before giving up.
_TRIES = 4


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
    """Type `path` into the location field of the chooser `dialog` (X window id), titled
    `title`, and check it is there; the caller presses Return.

    Ctrl+L opens the field and gives it the focus. GTK 3 toggles: where the field was open and
    focused already, Ctrl+L closes it, so the user looks and presses it again. The field's text is
    then replaced by the path (Ctrl+A first: a field may hold text already) and read back; keys a
    loaded machine let go elsewhere mean typing it again."""
    for _ in range(_TRIES):
        session.x.key("ctrl+l", dialog)
        try:
            wait_until(lambda: _field_text(session, app, title) is not None, timeout=3)
        except Timeout:
            continue
        session.x.key("ctrl+a", dialog)
        session.x.type(path)
        try:
            wait_until(lambda: _field_text(session, app, title) == path, timeout=3)
            return
        except Timeout:
            continue
    raise AssertionError(f"could not type {path!r} into the location field of {title!r}; "
                         f"its focused field holds {_field_text(session, app, title)!r}")
