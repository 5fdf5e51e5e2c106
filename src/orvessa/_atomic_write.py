"""Whole-file replacement: write beside the target, then rename over it.

A reader (or a crash) never sees a half-written file: until the rename the old file stays intact,
and a failed write leaves no temporary file behind. A symbolic link is written through: the file it
leads to is replaced (beside that file) and the link stays, as a plain ``open(link, "w")`` would.
"""

from __future__ import annotations

import contextlib
import errno
import functools
import os
import stat
import tempfile
from collections.abc import Callable
from pathlib import Path

__all__ = ["replace_file"]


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


def replace_file(target: Path, write: Callable[[Path], None]) -> None:
    """Calls ``write`` with a fresh temporary path in ``target``'s directory, then renames it over ``target``."""
    target = _through_links(target)
    fd, tmp_name = tempfile.mkstemp(prefix=f".{target.name}.", suffix=".tmp", dir=target.parent)
    os.close(fd)
    tmp = Path(tmp_name)
    try:
        # mkstemp makes the file owner-only; keep the permissions an in-place rewrite would have.
        os.chmod(tmp, _file_mode(target))
        write(tmp)
        os.replace(tmp, target)
    except BaseException:
        with contextlib.suppress(OSError):
            tmp.unlink()
        raise
