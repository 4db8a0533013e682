"""The menu bar as the desktop sees it: GtkApplication publishes its menus and actions on the
session bus (org.gtk.Menus, org.gtk.Actions), where a desktop shell's global menu reads them."""

from gi.repository import Gio, GLib

from harness import App, services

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

    # Sections are drawn with a separator between them.
    assert _menu_tree(bus) == [
        ("Orvelle", [("section", [("Import Kit Pairing…", "app.pair-kit")]),
                     ("section", [("Quit Orvelle", "app.quit")])]),
        ("Edit", [("Cut", "app.cut"), ("Copy", "app.copy"), ("Paste", "app.paste"),
                  ("Select All", "app.select-all")]),
    ]

    actions = _call(bus, OBJECT_PATH, "org.gtk.Actions", "DescribeAll",
                    reply="(a{s(bgav)})")
    for name in ("pair-kit", "quit", "cut", "copy", "paste", "select-all"):
        enabled, _, _ = actions[name]
        assert enabled, f"{name} is disabled"

    app.quit_with_ctrl_q()
    assert app.wait_exit() == 0
