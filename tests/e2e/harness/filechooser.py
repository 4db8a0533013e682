"""Choosing a file in one of the application's GTK file choosers as a user does: typing its full
path into the chooser's location field, looking at the field before pressing Return."""

from .wait import Timeout, wait_until

# The titles of the application's two choosers.
PAIRING_TITLE = "Import Kit Pairing"
UPLOAD_TITLE = "Choose a File to Upload"

# How often the user presses Ctrl+L, or types the path again, before giving up.
_TRIES = 4


def _focus(session, app, title):
    """(role, name, text) of what has the focus in the chooser titled `title`, or None; None
    too while assistive technology does not list the chooser yet."""
    try:
        return session.a11y.focus(app.pid, window=title)
    except RuntimeError:
        return None


def _in_text_field(focus):
    return focus is not None and focus[2] is not None and focus[0] in ("text", "entry")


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
            wait_until(lambda: _in_text_field(_focus(session, app, title)), timeout=3)
        except Timeout:
            continue
        session.x.key("ctrl+a", dialog)
        session.x.type(path)
        try:
            wait_until(lambda: (_focus(session, app, title) or (None, None, None))[2] == path,
                       timeout=3)
            return
        except Timeout:
            continue
    raise AssertionError(f"could not type {path!r} into the location field of {title!r}; "
                         f"the focus is on {_focus(session, app, title)}")
