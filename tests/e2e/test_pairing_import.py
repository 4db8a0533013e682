"""Importing a kit pairing file, end to end: the user presses Ctrl+I, types the file's path into
the file dialog, and reads the alert; the test then looks at the kits folder on disk.

Certificates are made at run time with certtool; nothing secret is checked in.
"""

import base64
import hashlib
import json
import os
import stat
import urllib.request

from harness import App, Timeout, procs, services, stays_false, wait_until
from harness.app import WINDOW_TITLE
from harness.filechooser import PAIRING_TITLE, enter_path
from harness.webpage import dialogs, top_level_windows

PAIRED = ("Kit paired", "Scan for boards to connect to the kit.")
FAILED = "Could not import the kit pairing file"
CORRUPT = "The file couldn’t be opened because it isn’t in the correct format."
TOKEN = "0123456789abcdef" * 4
# How long the screen is watched for an alert that must not come.
QUIET_PERIOD = 1.0


def make_certificate(session, name):
    """A fresh self-signed certificate: (its PEM text, its DER bytes)."""
    folder = os.path.join(session.root, "certificates", name)
    os.makedirs(folder)
    template = os.path.join(folder, "template")
    with open(template, "w") as f:
        f.write(f'cn = "{name}"\nexpiration_days = 2\n')
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    session.run(["certtool", "--generate-privkey", "--key-type=ecdsa", "--outfile", key])
    session.run(["certtool", "--generate-self-signed", "--load-privkey", key, "--template",
                 template, "--outfile", cert])
    with open(cert) as f:
        text = f.read()
    pem = text[text.index("-----BEGIN CERTIFICATE-----"):]
    der = base64.b64decode("".join(line for line in pem.splitlines()
                                   if not line.startswith("-----")))
    return pem, der


def stored_name(der):
    return hashlib.sha256(der).hexdigest() + ".json"


def write(session, name, data):
    """Write a file the user will choose; returns its path."""
    path = os.path.join(session.home, name)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    return path


def pairing(host, certificate, token=TOKEN, **extra):
    """The bytes of a pairing file, laid out as a person might write it."""
    return json.dumps(dict(host=host, token=token, certificate=certificate, **extra),
                      indent=2).encode() + b"\n"


def kits_folder(session):
    return os.path.join(session.data_home, "orvelle", "kits")


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def launch(session, tree):
    record = tree.install_service(services.recording())
    app = App.launch(session, tree)
    window = app.window()
    record.wait_report()
    return app, window, record


def windows(app):
    """The application's windows as assistive technology reads them; [] when a window closed
    under the reading (the next reading is complete again)."""
    try:
        return app.session.a11y.windows(app.pid)
    except RuntimeError:
        return []


def open_dialog(session, app, window):
    """Press Ctrl+I in the main window; wait for the file dialog and return its window."""
    app.press_keys("ctrl+i")
    dialog = wait_until(lambda: [w for w in app.x_windows() if w != window],
                        message="no file dialog opened")
    assert len(dialog) == 1, dialog
    dialog = dialog[0]
    # GTK's own dialog (there is no portal in the session), modal on the main window.
    assert session.x.transient_for(dialog) == window
    assert "_NET_WM_STATE_MODAL" in session.x.net_wm_state(dialog)
    # Assistive technology reads it as a window besides the main one (its title is checked in
    # test_accessibility.py).
    wait_until(lambda: any(w["name"] != WINDOW_TITLE for w in windows(app)),
               message=lambda: f"no file chooser among {windows(app)}")
    return dialog


def choose(session, app, window, path):
    """Choose `path` as a user does: Ctrl+I, Ctrl+L, type the full path, Return."""
    dialog = open_dialog(session, app, window)
    enter_path(session, app, dialog, PAIRING_TITLE, path)

    def decided():
        # An accepted choice hides the dialog at once; the alert that follows is another window
        # (the location field's completion popup is not one). The dialog itself is asked for by
        # its id: a listing of all windows can miss it while a popup closes during the listing.
        if not session.x.is_viewable(dialog):
            return True
        return any(w not in (window, dialog) for w in top_level_windows(app))

    # GTK's dialog may take the first Return for the location entry's completion; a user presses
    # it again. Return goes again only to the dialog still waiting, never to the alert after it.
    for attempt in range(6):
        if decided():
            return
        try:
            # Raises Timeout too when the dialog goes before it could be made active again.
            session.x.key("Return", dialog)
            wait_until(decided, timeout=3)
            return
        except Timeout:
            pass
    raise AssertionError(f"the file dialog stayed open; windows: {windows(app)}")


def read_alert(app):
    """Wait for the one alert and return it. A window that closes while assistive technology
    reads it (the file dialog going) fails that one reading; the next one is asked."""
    def one():
        try:
            found = [a for a in app.alerts() if a.labels]
        except RuntimeError:
            return None
        assert len(found) <= 1, [a.labels for a in found]
        return found[0] if found else None

    return wait_until(one, timeout=15, message=lambda: f"no alert; stderr: {app.stderr()}")


def dismiss(app, window, alert):
    alert.dismiss()
    wait_until(lambda: app.x_windows() == [window], message="the alert stayed open")


def test_valid_file_is_stored_under_its_certificate_fingerprint(session, tree):
    pem, der = make_certificate(session, "kit-one")
    first = write(session, "kit one pairing.json",
                  pairing("kit-one.local:8443", pem, notes={"bench": [1, 2.50, None]}))
    app, window, record = launch(session, tree)
    kits = kits_folder(session)
    assert not os.path.exists(os.path.dirname(kits))  # nothing else uses the app's data folder

    choose(session, app, window, first)
    alert = read_alert(app)
    assert (alert.message, alert.secondary) == PAIRED
    target = os.path.join(kits, stored_name(der))
    assert os.listdir(kits) == [stored_name(der)]  # no staging folder is left
    with open(first, "rb") as chosen, open(target, "rb") as stored:
        assert stored.read() == chosen.read()
    assert mode(target) == 0o600 and stat.S_ISREG(os.lstat(target).st_mode)
    assert mode(kits) == 0o700 and mode(os.path.dirname(kits)) == 0o700
    dismiss(app, window, alert)

    # The same certificate with another host and the certificate on one line: replaced in place.
    bare = "".join(line for line in pem.splitlines() if not line.startswith("-----"))
    second = write(session, "same kit again.json", pairing("kit-one.lan", bare))
    choose(session, app, window, second)
    alert = read_alert(app)
    assert (alert.message, alert.secondary) == PAIRED
    dismiss(app, window, alert)
    assert os.listdir(kits) == [stored_name(der)]
    with open(second, "rb") as chosen, open(target, "rb") as stored:
        assert stored.read() == chosen.read()
    assert mode(target) == 0o600

    # Another kit's certificate: a second stored file beside the first.
    other_pem, other_der = make_certificate(session, "kit-two")
    third = write(session, "kit two.json", pairing("kit-two.local", other_pem))
    choose(session, app, window, third)
    alert = read_alert(app)
    assert (alert.message, alert.secondary) == PAIRED
    dismiss(app, window, alert)
    assert sorted(os.listdir(kits)) == sorted([stored_name(der), stored_name(other_der)])

    # The page was not reloaded and the service was not told.
    assert record.requests() == ["/", "/report"] and app.running()


def test_broken_files_show_the_failure_alert_and_create_no_folder(session, tree):
    pem, _ = make_certificate(session, "kit")
    fifo = os.path.join(session.home, "pipe.json")
    os.mkfifo(fifo)
    files = [
        # Every broken rule gives the one corrupt-file text.
        (write(session, "upper-case-token.json", pairing("kit", pem, token=TOKEN.upper())),
         CORRUPT),
        (write(session, "top-level-list.json", b"[]"), CORRUPT),
        # A file that is not JSON is told in a sentence naming it, and a file that is no file
        # has a text of its own.
        (write(session, "cut-short.json", pairing("kit", pem)[:40]),
         "“cut-short.json” is not valid JSON: it ends before the JSON text is complete."),
        (fifo, None),
    ]
    app, window, _ = launch(session, tree)

    for path, text in files:
        choose(session, app, window, path)
        alert = read_alert(app)
        assert alert.message == FAILED, path
        if text is not None:
            assert alert.secondary == text, path
        else:
            assert alert.secondary and alert.secondary != CORRUPT, (path, alert.secondary)
        dismiss(app, window, alert)

    assert not os.path.exists(kits_folder(session))
    assert app.running()


def test_ctrl_q_quits_with_the_alert_up(session, tree):
    app, window, record = launch(session, tree)
    choose(session, app, window, write(session, "list.json", b"[]"))
    assert read_alert(app).message == FAILED
    # The alert holds the main window only: the application's Quit key works in it.
    alert, = wait_until(lambda: dialogs(app, window), message="the alert has no window")
    session.x.key("ctrl+q", alert)
    assert app.wait_exit() == 0
    record.wait_for("sigterm")


def test_cancelling_the_dialog_does_nothing(session, tree):
    app, window, _ = launch(session, tree)
    before = sorted(os.listdir(session.data_home))

    dialog = open_dialog(session, app, window)
    session.x.key("Escape", dialog)
    wait_until(lambda: app.x_windows() == [window], message="the file dialog stayed open")
    assert stays_false(lambda: [a for a in app.alerts() if a.labels], QUIET_PERIOD)
    assert not os.path.exists(kits_folder(session))
    assert sorted(os.listdir(session.data_home)) == before

    # The command still works afterwards.
    dialog = open_dialog(session, app, window)
    session.x.key("Escape", dialog)
    wait_until(lambda: app.x_windows() == [window], message="the file dialog stayed open")
    assert app.running()


def test_reference_service_lists_the_imported_kit_without_its_token(session, build_dir):
    pem, der = make_certificate(session, "bench-kit")
    path = write(session, "bench kit.json", pairing("bench-kit.local:8443", pem))
    app = App.launch(session, build_dir)
    window = app.window()
    service = wait_until(app.service_pids, message="the reference service did not start")[0]
    port = wait_until(lambda: procs.listening_ports(service),
                      message="the reference service does not listen")[0]

    def kits():
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/kits.json", timeout=10) as answer:
            return answer.read().decode()

    assert json.loads(kits()) == []
    choose(session, app, window, path)
    alert = read_alert(app)
    assert (alert.message, alert.secondary) == PAIRED
    dismiss(app, window, alert)

    listed = kits()
    assert json.loads(listed) == [{"name": stored_name(der), "host": "bench-kit.local:8443"}]
    assert TOKEN not in listed
    app.quit_with_ctrl_q()
    assert app.wait_exit() == 0

