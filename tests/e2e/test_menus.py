"""The menu bar as the desktop sees it: GtkApplication publishes its menus and actions on the
session bus (org.gtk.Menus, org.gtk.Actions), where a desktop shell's global menu reads them."""

import pytest
from gi.repository import Gio, GLib

from harness import App, services, wait_until
from harness.services import page
from harness.webpage import dialogs

APP_ID = "org.orvelle.Orvelle"
OBJECT_PATH = "/org/orvelle/Orvelle"


def _bus(session):
    return Gio.DBusConnection.new_for_address_sync(
        session.env["DBUS_SESSION_BUS_ADDRESS"],
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)


def _call(bus, path, interface, method, args=None, reply="(a(uuaa{sv}))"):
    return bus.call_sync(APP_ID, path, interface, method, args, GLib.VariantType(reply),
                         Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]


def _menu_tree(bus):
    """The menu bar as nested lists: (label, action) items, sections and submenus."""
    groups = _call(bus, OBJECT_PATH + "/menus/menubar", "org.gtk.Menus", "Start",
                   GLib.Variant("(au)", (list(range(16)),)))
    menus = {(group, menu): items for group, menu, items in groups}

    def expand(key):
        out = []
        for item in menus[key]:
            if ":section" in item:
                out.append(("section", expand(tuple(item[":section"]))))
            elif ":submenu" in item:
                out.append((item["label"], expand(tuple(item[":submenu"]))))
            else:
                out.append((item["label"], item.get("action")))
        return out

    return expand((0, 0))


def test_menu_bar_holds_exactly_the_application_and_edit_menus_with_enabled_actions(session,
                                                                                    tree):
    record = tree.install_service(services.recording())
    app = App.launch(session, tree)
    app.window()
    record.wait_report()
    bus = _bus(session)

    # Sections are drawn with a separator between them. Each title carries its mnemonic after
    # an underscore, as the menu bar shows it underlined.
    assert _menu_tree(bus) == [
        ("_Orvelle", [("section", [("_Import Kit Pairing…", "app.pair-kit")]),
                      ("section", [("_Quit Orvelle", "app.quit")])]),
        ("_Edit", [("Cu_t", "app.cut"), ("_Copy", "app.copy"), ("_Paste", "app.paste"),
                   ("Select _All", "app.select-all")]),
    ]

    actions = _call(bus, OBJECT_PATH, "org.gtk.Actions", "DescribeAll",
                    reply="(a{s(bgav)})")
    for name in ("pair-kit", "quit", "cut", "copy", "paste", "select-all"):
        enabled, _, _ = actions[name]
        assert enabled, f"{name} is disabled"

    app.quit_with_ctrl_q()
    assert app.wait_exit() == 0


# A focused text field holding "kit one", reporting what of it is selected.
FIELD_PAGE = page(
    "<input id=field value='kit one'>",
    "const field = document.getElementById('field');"
    "field.addEventListener('select', () =>"
    "  report({selected: [field.selectionStart, field.selectionEnd]}));"
    "field.focus(); field.setSelectionRange(0, 0); report({ready: true});")


def opens_the_pairing_chooser(session, app, window, record):
    dialog, = wait_until(lambda: dialogs(app, window), message="no file chooser opened")
    session.x.key("Escape", dialog)
    wait_until(lambda: dialogs(app, window) == [], message="the file chooser stayed open")


def quits(session, app, window, record):
    assert app.wait_exit() == 0
    record.wait_for("sigterm")


def selects_all_of_the_field(session, app, window, record):
    selected = record.wait_report(lambda b: b.get("selected") not in (None, [0, 0]))
    assert selected == {"selected": [0, len("kit one")]}


# Alt and a title's letter open its menu; the item's letter alone chooses it.
@pytest.mark.parametrize("keys, outcome", [
    pytest.param(("alt+o", "i"), opens_the_pairing_chooser, id="import"),
    pytest.param(("alt+o", "q"), quits, id="quit"),
    pytest.param(("alt+e", "a"), selects_all_of_the_field, id="select-all"),
])
def test_mnemonics_open_the_menus_and_choose_their_items(session, tree, keys, outcome):
    record = tree.install_service(services.recording(pages={"/": FIELD_PAGE}))
    app = App.launch(session, tree)
    window = app.window()
    record.wait_report(lambda b: b.get("ready"))

    for key in keys:
        session.x.key(key, window)
    outcome(session, app, window, record)
    if app.running():
        app.quit_with_ctrl_q()
        assert app.wait_exit() == 0
