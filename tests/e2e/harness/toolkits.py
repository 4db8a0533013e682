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
import struct
from dataclasses import dataclass

GTK_LIBRARIES = {"libgtk-3.so.0": 3, "libgtk-4.so.1": 4}
# The first GTK 4 with GtkAtSpiSocket.
GTK4_ATSPI_SOCKET = (4, 14)

_SHT_DYNAMIC = 6
_DT_NULL, _DT_NEEDED = 0, 1


def needed_libraries(path):
    """The sonames an ELF executable or library names as NEEDED, in the file's order."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF":
        raise ValueError(f"{path} is not an ELF file")
    # The application is built for a 64-bit machine: ELF class 2.
    if data[4] != 2:
        raise ValueError(f"{path} is not a 64-bit ELF file")
    order = {1: "<", 2: ">"}[data[5]]
    shoff, = struct.unpack_from(order + "Q", data, 0x28)
    shentsize, shnum = struct.unpack_from(order + "HH", data, 0x3A)
    section, dyn = order + "IIQQQQIIQQ", order + "qQ"
    headers = [struct.unpack_from(section, data, shoff + i * shentsize) for i in range(shnum)]
    needed = []
    for _, kind, _, _, offset, size, link, _, _, _ in headers:
        if kind != _SHT_DYNAMIC:
            continue
        strings = headers[link][4]
        for at in range(offset, offset + size, struct.calcsize(dyn)):
            tag, value = struct.unpack_from(dyn, data, at)
            if tag == _DT_NULL:
                break
            if tag == _DT_NEEDED:
                start = strings + value
                needed.append(data[start:data.index(b"\0", start)].decode())
    return needed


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
