"""What the installation tests observe of a running application from outside: its kit service
process, the service's page being fetched, what the window shows, and the window's icon."""

import os

from harness import procs, stays_false, wait_until

WINDOW_TITLE = "^Orvelle$"


def service_pids(app_pid):
    """Living processes whose program is a `backend/kit-backend`, started by the application's
    service guard (see `harness.procs.guarded`)."""
    return [pid for pid, argv in procs.guarded(app_pid)
            if argv[:1] and argv[0].endswith(b"backend/kit-backend")]


def wait_service(app_pid, timeout=15):
    """Wait for the application's one kit service and return (pid, real path of its program)."""
    pids = wait_until(lambda: service_pids(app_pid), timeout=timeout,
                      message="the application started no kit service")
    assert len(pids) == 1, f"more than one kit service: {pids}"
    return pids[0], os.path.realpath(f"/proc/{pids[0]}/exe")


def guard_of(service_pid, app_pid):
    """The real path of the program of the kit service's parent, which must be the application's
    child: the service guard, `libexec/orvelle/service-guard`. It stays the service's parent so
    that, however the application ends (even killed outright), the service and everything it
    started get SIGTERM and what is left of them is killed after the grace; an installed tree
    without it cannot start the service. (The ways of ending are tested end to end, with a
    service that is hard to end, in tests/e2e/test_quit_signals.py.)"""
    guard = procs.parent_of(service_pid)
    assert procs.parent_of(guard) == app_pid, "the service's parent is not the application's child"
    return os.path.realpath(f"/proc/{guard}/exe")


def no_service_for(app_pid, seconds=3):
    """True when the application starts no kit service for `seconds`."""
    return stays_false(lambda: service_pids(app_pid), seconds)


def wait_page_fetched(service_pid, timeout=30):
    """Wait until the service listens and something has connected to it: the web view fetching
    the page the service announced. Returns the service's port."""
    ports = wait_until(lambda: procs.listening_ports(service_pid), timeout=timeout,
                       message="the kit service listens on no port")
    wait_until(lambda: any(procs.connections_to(p) for p in ports), timeout=timeout,
               message=f"nothing fetched a page from the kit service on {ports}")
    return ports[0]


def web_view_colours(session, window, path):
    """Number of distinct colours in the web view's part of the window (below the menu bar),
    saved to `path`: one or two for an empty web view, hundreds for a page with text."""
    width, height = session.x.size(window)
    crop = f"{width - 24}x{height - 64}+12+40"
    session.run(["import", "-window", str(window), "-crop", crop, "+repage", path])
    return int(session.run(["identify", "-format", "%k", path]).stdout.strip())


def wait_page_painted(session, window, path, timeout=20):
    """Wait until the web view shows more than a blank page."""
    return wait_until(lambda: web_view_colours(session, window, path) > 50, timeout=timeout,
                      interval=0.3, message="the web view stayed blank")


def window_icon_pixels(session, window):
    """The pixels of the largest icon the window gives the window manager (_NET_WM_ICON), as
    (alpha, red, green, blue) tuples; empty when it gives none."""
    out = session.run(["xprop", "-id", str(window), "-notype", "-f", "_NET_WM_ICON", "32c",
                       "_NET_WM_ICON"], check=False).stdout
    if "=" not in out:
        return []
    numbers = [int(n) for n in out.split("=", 1)[1].replace(",", " ").split()]
    best, i = [], 0
    while i + 2 <= len(numbers):
        w, h = numbers[i], numbers[i + 1]
        pixels = numbers[i + 2 : i + 2 + w * h]
        i += 2 + w * h
        if len(pixels) > len(best):
            best = pixels
    return [(p >> 24 & 255, p >> 16 & 255, p >> 8 & 255, p & 255) for p in best]


def board_green_share(pixels):
    """Share of opaque, clearly green pixels: the application icon's board is green, the icon
    theme's stand-in for a missing icon is not."""
    if not pixels:
        return 0.0
    green = [p for p in pixels if p[0] > 200 and p[2] > p[1] + 40 and p[2] > p[3] + 10]
    return len(green) / len(pixels)
