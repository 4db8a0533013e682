"""`cmake --install` into a temporary prefix: the layout, and the installed application run as a
user runs it, from its prefix, from a moved copy, and from copies missing a part."""

import glob
import os
import re
import shutil
import stat
import subprocess

import pytest

import desktop
from harness import App, procs

# Paths (relative to the prefix) an installation may hold; everything else is a stray file.
ALLOWED = ("bin/orvelle", "libexec/orvelle/", "share/applications/", "share/metainfo/",
           "share/icons/hicolor/", "share/doc/orvelle/", "share/orvelle/")
LIBRARY_PART = "orvelle/web-extensions/"  # under the library folder, which varies


def files_under(root):
    out = []
    for folder, _, names in os.walk(root):
        out += [os.path.relpath(os.path.join(folder, n), root) for n in names]
    return sorted(out)


# A name part that marks a test, a test tool, a fuzzer or a benchmark.
NOT_THE_APPLICATION = re.compile(r"(^|[-_.])(tests?|fuzz\w*|bench\w*|standin)([-_.]|$)|gtest|gmock")


def allowed(rel):
    if any(NOT_THE_APPLICATION.search(part.lower()) for part in rel.split("/")):
        return False
    if rel.startswith("lib") and not rel.startswith("libexec/"):
        return LIBRARY_PART in rel
    return rel == ALLOWED[0] or rel.startswith(ALLOWED[1:])


def executable(path):
    return os.path.isfile(path) and os.stat(path).st_mode & stat.S_IXUSR


def extension_in(root):
    return glob.glob(os.path.join(root, "lib*", "**", LIBRARY_PART, "*.so"), recursive=True)


def test_install_lays_out_a_standard_relocatable_prefix(installed, build_dir, app_id):
    assert executable(os.path.join(installed, "bin", "orvelle"))
    assert executable(os.path.join(installed, "libexec", "orvelle", "backend", "kit-backend"))
    assert executable(os.path.join(installed, "libexec", "orvelle", "service-guard"))
    for rel in (f"share/applications/{app_id}.desktop", f"share/metainfo/{app_id}.metainfo.xml",
                f"share/icons/hicolor/scalable/apps/{app_id}.svg",
                f"share/icons/hicolor/symbolic/apps/{app_id}-symbolic.svg"):
        assert os.path.isfile(os.path.join(installed, rel)), rel
    # The web process extension is installed wherever the build tree has it.
    built = [os.path.relpath(p, build_dir) for p in extension_in(build_dir)]
    assert sorted(os.path.relpath(p, installed) for p in extension_in(installed)) == sorted(built)

    stray = [rel for rel in files_under(installed) if not allowed(rel)]
    assert not stray, f"files that are not the application's: {stray}"

    # Nothing installed still points into the build tree.
    for rel in files_under(installed):
        path = os.path.join(installed, rel)
        with open(path, "rb") as f:
            if f.read(4) != b"\x7fELF":
                continue
        dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True).stdout
        paths = [line for line in dynamic.splitlines() if "RPATH" in line or "RUNPATH" in line]
        assert not any(build_dir in line for line in paths), (rel, paths)


def check_runs_with_its_own_service(session, prefix, app_id):
    """Launch the application of `prefix`; it starts that prefix's kit service, shows its page,
    shows its own icon, and quits on Ctrl+Q, stopping the service."""
    app = App.launch(session, prefix)
    window = app.window()
    service, program = desktop.wait_service(app.pid)
    assert program == os.path.realpath(os.path.join(prefix, "libexec/orvelle/backend/kit-backend"))
    guard = desktop.guard_of(service, app.pid)
    assert guard == os.path.realpath(os.path.join(prefix, "libexec/orvelle/service-guard"))
    desktop.wait_page_fetched(service)
    desktop.wait_page_painted(session, window, os.path.join(session.root, "web-view.png"))
    assert app.alerts() == []

    share = desktop.board_green_share(desktop.window_icon_pixels(session, window))
    assert share > 0.2, f"the window does not show the application icon ({share:.0%} green)"
    assert f'"{app_id}"' in session.x.prop(window, "_GTK_APPLICATION_ID")

    app.quit_with_ctrl_q()
    assert app.wait_exit() == 0
    # The application exits once its guard has ended the service.
    assert not procs.alive(service)
    return app


def test_installed_application_starts_its_installed_service_and_shows_the_page(
        session, installed, app_id):
    check_runs_with_its_own_service(session, installed, app_id)


def test_a_copy_of_the_installed_tree_runs_from_where_it_is(session, installed, app_id):
    moved = os.path.join(session.root, "moved tree", "orvelle")
    shutil.copytree(installed, moved, symlinks=True)
    check_runs_with_its_own_service(session, moved, app_id)


def remove_extension(root):
    for path in extension_in(root):
        os.unlink(path)


PARTIAL = {
    # What is missing -> what the application shows.
    "no resource directory": (lambda r: shutil.rmtree(os.path.join(r, "libexec", "orvelle")),
                              "empty window"),
    "no kit service": (lambda r: os.unlink(os.path.join(r, "libexec/orvelle/backend/kit-backend")),
                       "No such file or directory"),
    "no service guard": (lambda r: os.unlink(os.path.join(r, "libexec/orvelle/service-guard")),
                         "service-guard” (No such file or directory)"),
    "kit service not executable": (
        lambda r: os.chmod(os.path.join(r, "libexec/orvelle/backend/kit-backend"), 0o644),
        "Permission denied"),
    "no web process extension": (remove_extension, "page"),
    "no shared data": (lambda r: shutil.rmtree(os.path.join(r, "share")), "page"),
}


@pytest.mark.parametrize("case", PARTIAL, ids=list(PARTIAL))
def test_a_partially_installed_tree_never_crashes(session, installed, case):
    damage, expected = PARTIAL[case]
    root = os.path.join(session.root, "partial")
    shutil.copytree(installed, root, symlinks=True)
    damage(root)

    app = App.launch(session, root)
    window = app.window()
    shot = os.path.join(session.root, "web-view.png")
    if expected == "empty window":
        assert desktop.no_service_for(app.pid, 3)
        assert app.alerts() == [] and app.running()
        assert desktop.web_view_colours(session, window, shot) <= 2
        app.quit_with_ctrl_q()
        assert app.wait_exit() == 0
    elif expected == "page":
        service, _ = desktop.wait_service(app.pid)
        desktop.wait_page_fetched(service)
        desktop.wait_page_painted(session, window, shot)
        assert app.alerts() == [] and app.running()
        app.quit_with_ctrl_q()
        assert app.wait_exit() == 0
    else:
        alert = app.wait_alert()
        assert alert.message == "Orvelle could not start"
        assert expected in (alert.secondary or ""), alert.labels
        alert.dismiss()
        assert app.wait_exit() == 0
