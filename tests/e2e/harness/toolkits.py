"""Which toolkit the application under test is built on, as seen from outside: the GTK library its
executable links (the NEEDED entries of the ELF file's dynamic section) and that library's own
version (asked from the library itself).

Some behaviour depends on it: a GTK 4 window puts a web view's page into its accessibility tree
only through GtkAtSpiSocket, which GTK added in 4.14; a GTK 3 window embeds the page's tree
through the ATK socket of the web view.
"""

import ctypes
import functools
import os
import re
import subprocess
from dataclasses import dataclass

GTK_LIBRARIES = {"libgtk-3.so.0": 3, "libgtk-4.so.1": 4}
# The first GTK 4 with GtkAtSpiSocket.
GTK4_ATSPI_SOCKET = (4, 14)


def needed_libraries(path):
    """The sonames an ELF executable or library names as NEEDED, in the file's order."""
    dynamic = subprocess.run(["readelf", "--dynamic", path], check=True, capture_output=True,
                             text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)


@functools.lru_cache(maxsize=None)
def _library_version(soname):
    # The library the dynamic linker finds for the soname, as it does for the application.
    gtk = ctypes.CDLL(soname)
    return tuple(getattr(gtk, f"gtk_get_{part}_version")() for part in ("major", "minor", "micro"))


@dataclass(frozen=True)
class Toolkit:
    """The GTK an application uses: its library's soname and the version that library reports."""

    library: str
    version: tuple

    @property
    def major(self):
        return self.version[0]

    @property
    def embeds_web_accessibility(self):
        """True when a web view's page shows in the window's accessibility tree."""
        return self.major == 3 or self.version[:2] >= GTK4_ATSPI_SOCKET

    def __str__(self):
        return "GTK " + ".".join(map(str, self.version))


def toolkit(tree_or_build):
    """The toolkit of the application in `tree_or_build` (an AppTree, a build folder or an
    installed prefix), from what its executable `bin/orvelle` links."""
    root = getattr(tree_or_build, "root", tree_or_build)
    executable = os.path.join(root, "bin", "orvelle")
    found = [name for name in needed_libraries(executable) if name in GTK_LIBRARIES]
    if len(found) != 1:
        raise AssertionError(f"{executable} links no single GTK: {needed_libraries(executable)}")
    version = _library_version(found[0])
    assert version[0] == GTK_LIBRARIES[found[0]], (found[0], version)
    return Toolkit(found[0], version)
