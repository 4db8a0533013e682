"""The desktop entry, the metainfo and the icons (as in the source tree; the metainfo as built):
valid for the desktop's own tools, and consistent with each other, the application id, the
version and the screenshot."""

import configparser
import os
import re
import struct
import subprocess
import xml.etree.ElementTree as ET

import pytest


@pytest.fixture(scope="module")
def data(source_dir):
    return os.path.join(source_dir, "data")


def run(argv):
    return subprocess.run(argv, capture_output=True, text=True, timeout=60)


def desktop_entry(path):
    parser = configparser.RawConfigParser(delimiters=("=",))
    parser.optionxform = str
    parser.read(path, encoding="utf-8")
    return parser["Desktop Entry"]


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", f"{path} is not a PNG"
    return struct.unpack(">II", head[16:24])


def test_desktop_entry_is_valid_and_names_the_application(data, app_id):
    path = os.path.join(data, f"{app_id}.desktop")
    result = run(["desktop-file-validate", path])
    assert result.returncode == 0 and not (result.stdout + result.stderr).strip(), (
        result.stdout + result.stderr)

    entry = desktop_entry(path)
    assert entry["Type"] == "Application"
    assert entry["Name"] == "Orvelle"
    assert entry["Exec"] == "orvelle"
    assert entry["Icon"] == app_id
    assert entry["StartupNotify"] == "true"
    # The window's X class is the program's name, which is how the desktop matches it on X11.
    assert entry["StartupWMClass"] == "orvelle"
    assert {"Development", "Electronics"} <= set(filter(None, entry["Categories"].split(";")))
    assert entry["GenericName"] and entry["Comment"]


def test_metainfo_is_valid_and_matches_the_entry_version_and_screenshot(data, build_dir, app_id,
                                                                        version):
    # The metainfo as built and installed: its developer in the form this system's AppStream
    # reads (data/CMakeLists.txt).
    path = os.path.join(build_dir, "share", "metainfo", f"{app_id}.metainfo.xml")
    result = run(["appstreamcli", "validate", "--no-net", "--strict", path])
    assert result.returncode == 0, result.stdout + result.stderr

    root = ET.parse(path).getroot()
    assert root.get("type") == "desktop-application"
    assert root.findtext("id") == app_id
    assert root.findtext("name") == "Orvelle"
    assert root.find("launchable[@type='desktop-id']").text == f"{app_id}.desktop"
    assert root.findtext("provides/binary") == "orvelle"
    assert root.find("content_rating") is not None
    assert (root.findtext("developer/name") or root.findtext("developer_name")) == (
        "The Orvelle developers")
    assert len(root.findall("description/ul/li")) >= 4
    # The newest release is the version being built.
    assert root.find("releases/release").get("version") == version

    # The screenshot named is the picture committed with the sources, at its real size.
    image = root.find("screenshots/screenshot[@type='default']/image")
    name = image.text.rsplit("/", 1)[1]
    picture = os.path.join(data, "screenshots", name)
    assert os.path.isfile(picture), f"the metainfo names {name}, not in data/screenshots"
    assert png_size(picture) == (int(image.get("width")), int(image.get("height")))


def svg_root(path):
    root = ET.parse(path).getroot()
    assert root.tag == "{http://www.w3.org/2000/svg}svg", f"{path} is not an SVG image"
    return root


def test_icons_are_a_square_scalable_one_and_a_monochrome_16_pixel_symbolic_one(data, app_id):
    icon = svg_root(os.path.join(data, "icons", f"{app_id}.svg"))
    x, y, w, h = (float(v) for v in icon.get("viewBox").split())
    assert w == h and w >= 48
    assert not list(icon.iter("{http://www.w3.org/2000/svg}text")), "the icon holds text"

    symbolic = svg_root(os.path.join(data, "icons", f"{app_id}-symbolic.svg"))
    assert symbolic.get("viewBox") == "0 0 16 16"
    assert (symbolic.get("width"), symbolic.get("height")) == ("16", "16")
    # One colour only, so the desktop can recolour it.
    colours = set()
    for element in symbolic.iter():
        for attribute in ("fill", "stroke"):
            value = element.get(attribute)
            if value and value != "none":
                colours.add(value.lower())
        style = element.get("style") or ""
        colours.update(c.lower() for c in re.findall(r"#[0-9a-fA-F]{3,6}", style))
    assert len(colours) == 1, colours
