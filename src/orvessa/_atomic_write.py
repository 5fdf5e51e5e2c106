"""Whole-file replacement: write beside the target, then rename over it.

A reader (or a crash) never sees a half-written file: until the rename the old file stays intact,
and a failed write leaves no temporary file behind. A symbolic link is written through: the file it
leads to is replaced (beside that file) and the link stays, as a plain ``open(link, "w")`` would.

A writer holds an exclusive lock on its temporary file while it writes, so the temporary files of a
process that was killed mid-write (no lock) can be told from live ones and are removed by the next
write of the same target, or by ``remove_stale_temporaries``.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import functools
import glob
import os
import stat
import tempfile
from collections.abc import Callable
from pathlib import Path

__all__ = ["remove_stale_temporaries", "replace_file"]


@functools.cache
def _umask() -> int:
    # /proc gives the mask without changing it; os.umask would briefly change it for every thread.
    with contextlib.suppress(OSError, ValueError):
        for line in Path("/proc/self/status").read_text().splitlines():
            if line.startswith("Umask:"):
                return int(line.split()[1], 8)
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _file_mode(target: Path) -> int:
    """The mode a plain ``open(target, "w")`` would leave: the old file's, else 0o666 less the umask."""
    try:
        return stat.S_IMODE(target.stat().st_mode)
    except OSError:
        return 0o666 & ~_umask()


def _through_links(target: Path) -> Path:
    """The file a path leads to once every symbolic link is followed (it need not exist yet)."""
    if not os.path.islink(target):
        return target
    resolved = Path(os.path.realpath(target))
    if os.path.islink(resolved):  # realpath stops where the links go round in a circle
        raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), str(target))
    return resolved


def _is_path_of(fd: int, path: Path) -> bool:
    try:
        return os.stat(path).st_ino == os.fstat(fd).st_ino
    except OSError:
        return False


def _locked_temporary(target: Path) -> tuple[int, Path]:
    """A new temporary file beside ``target``, locked by the returned descriptor."""
    while True:
        fd, name = tempfile.mkstemp(prefix=f".{target.name}.", suffix=".tmp", dir=target.parent)
        fcntl.flock(fd, fcntl.LOCK_EX)
        # A cleaner may have taken the file between its creation and the lock: start again.
        if _is_path_of(fd, Path(name)):
            return fd, Path(name)
        os.close(fd)


def remove_stale_temporaries(target: Path) -> None:
    """Removes the temporary files of ``target`` that no writer holds (left by a killed process)."""
    target = _through_links(Path(target))
    pattern = os.path.join(glob.escape(str(target.parent)), f".{glob.escape(target.name)}.*.tmp")
    for name in glob.glob(pattern):
        try:
            fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            if _is_path_of(fd, Path(name)):
                os.unlink(name)
        except OSError:
            pass  # held by a live writer, or gone already
        finally:
            os.close(fd)


def replace_file(target: Path, write: Callable[[Path], None]) -> None:
    """Calls ``write`` with a fresh temporary path in ``target``'s directory, then renames it over ``target``."""
    target = _through_links(target)
    remove_stale_temporaries(target)
    fd, tmp = _locked_temporary(target)
    try:
        # mkstemp makes the file owner-only; keep the permissions an in-place rewrite would have.
        os.chmod(tmp, _file_mode(target))
        write(tmp)
        os.replace(tmp, target)
    except BaseException:
        with contextlib.suppress(OSError):
            tmp.unlink()
        raise
    finally:
        os.close(fd)
