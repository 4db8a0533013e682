"""The Debian package built by CPack: its name and fields, its dependencies, that it holds the
application and nothing else, and that its desktop entry starts the packaged application.
It is built into a temporary folder and never installed on this machine."""

import configparser
import glob
import os
import shutil
import subprocess
import tempfile

import pytest

import desktop
from harness import wait_until
from harness.toolkits import needed_libraries
from test_installed_tree import allowed

PREFIX = "usr/"


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, capture_output=True, text=True, timeout=300,
                          **kwargs).stdout


@pytest.fixture(scope="module")
def package(build_dir):
    out = tempfile.mkdtemp(prefix="orvelle-deb-")
    run(["cpack", "-G", "DEB", "--config", os.path.join(build_dir, "CPackConfig.cmake"), "-B", out],
        cwd=build_dir)
    debs = glob.glob(os.path.join(out, "*.deb"))
    assert len(debs) == 1, debs
    yield debs[0]
    shutil.rmtree(out, ignore_errors=True)


@pytest.fixture(scope="module")
def fields(package):
    text = run(["dpkg-deb", "-f", package])
    out, key = {}, None
    for line in text.splitlines():
        if line.startswith(" ") and key:
            out[key] += "\n" + line
        else:
            key, _, value = line.partition(":")
            out[key] = value.strip()
    return out


@pytest.fixture(scope="module")
def contents(package):
    """{path inside the prefix: mode text} of the package's files."""
    out = {}
    for line in run(["dpkg-deb", "-c", package]).splitlines():
        mode, path = line.split()[0], line.split(None, 5)[5]
        path = path.removeprefix("./")
        if not mode.startswith("d"):
            assert path.startswith(PREFIX), f"{path} is outside /usr"
            out[path.removeprefix(PREFIX)] = mode
    return out


# The toolkit's GTK and WebKit libraries, by the GTK library the executable links. Their
# packages are named differently from suite to suite (Debian 13 renamed many libraries' packages
# for its 64-bit time change), so they are found by which installed package holds each library.
TOOLKIT_LIBRARIES = {"libgtk-3.so.0": ("libgtk-3.so.0", "libwebkit2gtk-4.1.so.0"),
                     "libgtk-4.so.1": ("libgtk-4.so.1", "libwebkitgtk-6.0.so.4")}


def linked_libraries(path):
    """{soname: the file the dynamic linker loads for it} of an ELF file, as ldd resolves them."""
    resolved = {}
    for line in run(["ldd", path]).splitlines():
        if "=>" in line and "/" in line:
            soname, target = line.split("=>")
            resolved[soname.strip()] = target.split("(")[0].strip()
    return resolved


def system_library(soname):
    """The file of this architecture's library `soname` in the linker's cache, or None."""
    triplet = run(["gcc", "-print-multiarch"]).strip()
    for line in run(["/sbin/ldconfig", "-p"]).splitlines():
        name, _, target = line.strip().partition(" => ")
        if name.split(" (")[0] == soname and f"/{triplet}/" in target:
            return target
    return None


def toolkit_packages(build_dir):
    """The packages of the toolkit libraries the executable built in `build_dir` links, and
    those of the other toolkit's libraries installed here."""
    executable = os.path.join(build_dir, "bin", "orvelle")
    needed = needed_libraries(executable)
    found = [gtk for gtk in TOOLKIT_LIBRARIES if gtk in needed]
    assert len(found) == 1, needed
    linked = linked_libraries(executable)
    used = {owner_package(os.path.realpath(linked[soname]))
            for soname in TOOLKIT_LIBRARIES[found[0]]}
    other = set()
    for gtk, sonames in TOOLKIT_LIBRARIES.items():
        if gtk != found[0]:
            other |= {owner_package(os.path.realpath(path)) for path in map(system_library, sonames)
                      if path is not None}
    return used, other


def depends(fields):
    """Package names in Depends (alternatives included, versions dropped)."""
    names = set()
    for clause in fields["Depends"].split(","):
        for alternative in clause.split("|"):
            names.add(alternative.split("(")[0].strip().split(":")[0])
    return names


def test_package_file_name_and_fields(package, fields, version, build_dir):
    arch = run(["dpkg", "--print-architecture"]).strip()
    assert os.path.basename(package) == f"orvelle_{version}_{arch}.deb"
    assert fields["Package"] == "orvelle"
    assert fields["Version"] == version
    assert fields["Architecture"] == arch
    assert fields["Section"] == "electronics"
    assert "<" in fields["Maintainer"] and fields["Maintainer"].endswith(">")
    summary, _, long_text = fields["Description"].partition("\n")
    assert summary.strip() and long_text.strip()
    # The toolkit's libraries are those the packaged executable was linked with.
    used, other = toolkit_packages(build_dir)
    assert used | {"pocketsphinx-en-us", "librsvg2-common"} <= depends(fields), (
        used, depends(fields))
    assert not other & depends(fields), (other, depends(fields))


def test_package_holds_the_application_and_nothing_else(contents, app_id):
    for rel in ("bin/orvelle", "libexec/orvelle/backend/kit-backend",
                "libexec/orvelle/service-guard"):
        assert contents.get(rel, "").startswith("-rwxr-xr-x"), (rel, contents.get(rel))
    for rel in (f"share/applications/{app_id}.desktop", f"share/metainfo/{app_id}.metainfo.xml",
                f"share/icons/hicolor/scalable/apps/{app_id}.svg",
                f"share/icons/hicolor/symbolic/apps/{app_id}-symbolic.svg"):
        assert rel in contents, rel
    stray = [rel for rel in contents if not allowed(rel)]
    assert not stray, f"files that are not the application's: {stray}"


@pytest.fixture(scope="module")
def unpacked(package):
    root = tempfile.mkdtemp(prefix="orvelle-deb-tree-")
    run(["dpkg-deb", "-x", package, root])
    yield root
    shutil.rmtree(root, ignore_errors=True)


def owner_package(path):
    """The installed Debian package holding `path` (trying both sides of the merged /usr)."""
    other = path.removeprefix("/usr") if path.startswith("/usr/") else "/usr" + path
    for candidate in (path, other):
        r = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        if r.returncode == 0:
            return r.stdout.split(":")[0].strip()
    raise AssertionError(f"no package holds {path}")


def test_every_library_a_packaged_program_links_is_a_dependency(unpacked, fields):
    names = depends(fields)
    checked = 0
    for folder, _, files in os.walk(unpacked):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                if f.read(4) != b"\x7fELF":
                    continue
            dynamic = run(["readelf", "-d", path])
            needed = [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines()
                      if "(NEEDED)" in line]
            resolved = linked_libraries(path)
            for soname in needed:
                assert soname in resolved, f"{name} links {soname}, which is not found"
                owner = owner_package(os.path.realpath(resolved[soname]))
                assert owner in names, f"{name} links {soname} from {owner}, not in Depends"
                checked += 1
    assert checked > 0


def desktop_entry(path):
    parser = configparser.RawConfigParser(delimiters=("=",))
    parser.optionxform = str
    parser.read(path, encoding="utf-8")
    return parser["Desktop Entry"]


def test_the_packaged_desktop_entry_starts_the_packaged_application(session, unpacked, app_id):
    entry_path = os.path.join(unpacked, PREFIX, "share", "applications", f"{app_id}.desktop")
    entry = desktop_entry(entry_path)
    # The packaged tree stands where /usr would be; the entry's command is found on the PATH.
    session.env["PATH"] = os.path.join(unpacked, PREFIX, "bin") + ":" + session.env["PATH"]
    launcher = session.spawn(["gio", "launch", entry_path], name="gio-launch")
    assert launcher.wait(timeout=30) == 0

    window = session.x.wait_window(name=desktop.WINDOW_TITLE, timeout=20)
    pid = session.x.pid(window)
    assert os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(
        os.path.join(unpacked, PREFIX, "bin", "orvelle"))
    service, program = desktop.wait_service(pid)
    assert program == os.path.realpath(
        os.path.join(unpacked, PREFIX, "libexec", "orvelle", "backend", "kit-backend"))
    desktop.wait_page_fetched(service)
    desktop.wait_page_painted(session, window, os.path.join(session.root, "web-view.png"))

    # The desktop ties the window to this entry by its X class and its application id.
    assert f'"{entry["StartupWMClass"]}"' in session.x.prop(window, "WM_CLASS")
    assert f'"{app_id}"' in session.x.prop(window, "_GTK_APPLICATION_ID")
    share = desktop.board_green_share(desktop.window_icon_pixels(session, window))
    assert share > 0.2, f"the window does not show the entry's icon ({share:.0%} green)"

    session.x.key("ctrl+q", window)
    wait_until(lambda: not os.path.exists(f"/proc/{pid}") or open(f"/proc/{pid}/stat").read()
               .rsplit(")", 1)[1].split()[0] in "ZX", timeout=10, message="it did not quit")
    wait_until(lambda: not desktop.service_pids(pid) and not os.path.exists(f"/proc/{service}/exe"),
               timeout=10, message="the kit service outlived the application")
