#!/usr/bin/python3
"""Takes the metainfo screenshot: the application of a build folder with its reference kit
service, on a private virtual display with a window manager, temporary HOME and XDG folders
and its own session bus, saved as a PNG of the window.

    data/screenshots/capture.py build data/screenshots/main-window.png
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.dont_write_bytecode = True

from harness import App, Session, wait_until  # noqa: E402


def main(build_dir, output):
    with Session() as session:
        app = App.launch(session, os.path.abspath(build_dir))
        window = app.window()
        # Wait for the page to be painted (an empty web view has one or two colours) and to
        # settle: two captures a second apart are the same.
        previous = [None]

        def settled():
            shot = session.screenshot(output + ".tmp.png", window)
            colours = int(session.run(["identify", "-format", "%k", shot]).stdout)
            with open(shot, "rb") as f:
                data = f.read()
            same, previous[0] = data == previous[0], data
            return same and colours > 50

        wait_until(settled, timeout=30, interval=1.0, message="the window kept changing")
        os.replace(output + ".tmp.png", output)
        app.quit_with_ctrl_q()
        app.wait_exit()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(f"usage: {sys.argv[0]} BUILD_DIR OUTPUT.png")
    main(sys.argv[1], sys.argv[2])
