"""Command line of the test library.

  python3 -m harness screenshot PREFIX OUTPUT.png [--user-home] [--timeout SECONDS]

Starts the application of PREFIX (a build folder or an installed prefix: PREFIX/bin/orvelle) on a
private virtual display, waits until its window shows the kit service's page, saves a PNG of the
window to OUTPUT.png, quits the application with Ctrl+Q and tears everything down. With
--user-home the caller's own HOME and XDG folders are used (so its paired kits show), otherwise
temporary ones. Exit status 0 when the screenshot shows a painted page.
"""

import argparse
import os
import shutil
import sys

from .app import App
from .session import Session
from .wait import Timeout


def screenshot(prefix, output, user_home=False, timeout=30):
    """Save a screenshot of the application's window running under a private virtual display.

    Returns True when the window showed a painted page before `timeout` seconds, False when the
    screenshot had to be taken of a still empty window.
    """
    output = os.path.abspath(output)
    with Session(private_home=not user_home) as session:
        app = App.launch(session, os.path.abspath(prefix))
        app.window(timeout=timeout)
        shot = os.path.join(session.root, "window.png")
        try:
            app.wait_painted(shot, timeout=timeout)
            painted = True
        except Timeout:
            app.content_colours(shot)
            painted = False
        shutil.copyfile(shot, output)
        if app.running():
            app.quit_with_ctrl_q()
            app.wait_exit(timeout=10)
    return painted


def main(argv=None):
    """Parse the command line and run the command; returns the exit status."""
    parser = argparse.ArgumentParser(prog="python3 -m harness")
    sub = parser.add_subparsers(dest="command", required=True)
    shot = sub.add_parser("screenshot", help="save a screenshot of the window under a virtual display")
    shot.add_argument("prefix")
    shot.add_argument("output")
    shot.add_argument("--user-home", action="store_true")
    shot.add_argument("--timeout", type=float, default=30)
    args = parser.parse_args(argv)
    painted = screenshot(args.prefix, args.output, args.user_home, args.timeout)
    if not painted:
        print(f"the window showed no page within {args.timeout:g} s; saved it anyway to "
              f"{args.output}", file=sys.stderr)
    return 0 if painted else 1


if __name__ == "__main__":
    sys.exit(main())
