"""Process helpers: liveness that treats zombies as ended, and sweeping up leftovers."""

import ctypes
import os
import signal

_PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    """Make this process adopt orphaned descendants, so none escapes the sweep at teardown."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    except OSError:
        pass


def _stat(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            data = f.read().decode("utf-8", "replace")
    except OSError:
        return None
    # The command name is in parentheses and may itself contain spaces or parentheses.
    rest = data[data.rindex(")") + 2 :].split()
    return rest[0], int(rest[1])  # state, parent pid


def alive(pid):
    """True while `pid` is a running process (a zombie counts as ended)."""
    st = _stat(pid)
    return st is not None and st[0] not in ("Z", "X")


def parent_of(pid):
    """The parent pid of `pid`, or None when it does not exist."""
    st = _stat(pid)
    return None if st is None else st[1]


def pids_with_marker(marker):
    """Pids of every process whose environment holds the exact entry `marker` (b"NAME=value")."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                entries = f.read().split(b"\0")
        except OSError:
            continue
        if marker in entries:
            found.append(int(name))
    return found


def descendants(root=None):
    """Pids of all living descendants of `root` (default: this process)."""
    root = os.getpid() if root is None else root
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = _stat(int(name))
            if st is not None and st[0] not in ("Z", "X"):
                children.setdefault(st[1], []).append(int(name))
    out, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def argv(pid):
    """The command line of `pid` as a list of bytes; empty when it has ended."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")[:-1]
    except OSError:
        return []


def guarded(app_pid):
    """(pid, argv) of each living child of the application's service guard: the application
    starts its kit service through the guard, which stays the service's parent (and becomes the
    parent of whatever the service leaves behind)."""
    guards = [pid for pid in descendants(app_pid) if parent_of(pid) == app_pid
              and argv(pid)[:1] and argv(pid)[0].endswith(b"/service-guard")]
    return [(pid, argv(pid)) for guard in guards for pid in descendants(guard)
            if parent_of(pid) == guard]


def kill(pid, sig=signal.SIGKILL):
    """Send `sig` to `pid`, ignoring a process that is already gone."""
    try:
        os.kill(pid, sig)
    except (ProcessLookupError, PermissionError):
        pass


def reap_zombie_children(keep=()):
    """Collect exited children of this process that no Popen object owns (adopted orphans)."""
    me = os.getpid()
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) in keep:
            continue
        st = _stat(int(name))
        if st is not None and st[1] == me and st[0] == "Z":
            try:
                os.waitpid(int(name), os.WNOHANG)
            except ChildProcessError:
                pass


def _tcp_table():
    rows = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                lines = f.read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            cols = line.split()
            local, remote, state, inode = cols[1], cols[2], cols[3], cols[9]
            rows.append((int(local.rsplit(":", 1)[1], 16), int(remote.rsplit(":", 1)[1], 16),
                         state, inode))
    return rows


def listening_ports(pid):
    """TCP ports on which process `pid` listens."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        return []
    return sorted({local for local, _, state, inode in _tcp_table()
                   if state == "0A" and inode in inodes})


def connections_to(port):
    """Number of TCP connections (in any state but listening) whose far end is `port`."""
    return sum(1 for _, remote, state, _ in _tcp_table() if remote == port and state != "0A")
