"""Bounded hand-over queue whose ``push`` never waits: what does not fit is dropped and counted."""

from __future__ import annotations

import numbers
import queue
import threading
import time
from typing import Any

from orvessa._checks import checked

__all__ = ["AsyncBuffer"]

_DEFAULT_NAME = "async_buffer"
# Sustained overflow prints one line per this many drops, not one per drop.
_DROP_REPORT_EVERY = 100


class AsyncBuffer:
    """FIFO between producers that must not wait and a consumer on another thread."""

    @checked(maxsize=int, name=(str, None))
    def __init__(self, maxsize: int = 10000, name: str | None = None) -> None:
        self.maxsize = maxsize
        self.name = name or _DEFAULT_NAME
        # A maxsize of 0 or below gives an unbounded queue.
        self.queue: queue.Queue[Any] = queue.Queue(maxsize=maxsize)
        self.pushed_count = 0
        self.dropped_count = 0
        self.popped_count = 0
        self.created_at = time.time()
        # Several producers may count at once; "+= 1" on an attribute is not indivisible.
        self._count_lock = threading.Lock()

    def push(self, item: Any) -> bool:
        """Queues ``item`` without waiting; returns False (and counts a drop) when the queue is full."""
        try:
            self.queue.put_nowait(item)
        except queue.Full:
            with self._count_lock:
                self.dropped_count += 1
                dropped = self.dropped_count
            if dropped % _DROP_REPORT_EVERY == 0:
                print(f"⚠️  {self.name}: Buffer full, dropped {dropped} items")
            return False
        with self._count_lock:
            self.pushed_count += 1
        return True

    @checked(timeout=(numbers.Real, None))
    def pop(self, timeout: float | None = None) -> Any:
        """The oldest item, waiting for ever or up to ``timeout`` seconds; None when time ran out."""
        try:
            item = self.queue.get(timeout=timeout)
        except queue.Empty:
            return None
        with self._count_lock:
            self.popped_count += 1
        return item

    def __len__(self) -> int:
        return self.queue.qsize()

    def is_empty(self) -> bool:
        return self.queue.empty()

    def is_full(self) -> bool:
        return self.queue.full()

    def stats(self) -> dict[str, Any]:
        """Name, fill level, counters, drop rate, utilization and age in seconds."""
        uptime = time.time() - self.created_at
        attempts = self.pushed_count + self.dropped_count
        drop_rate = self.dropped_count / attempts if attempts > 0 else 0.0
        return {
            "name": self.name,
            "size": self.queue.qsize(),
            "maxsize": self.maxsize,
            "pushed": self.pushed_count,
            "popped": self.popped_count,
            "dropped": self.dropped_count,
            "drop_rate": drop_rate,
            # An unbounded buffer (maxsize 0) is never any fraction full.
            "utilization": self.queue.qsize() / self.maxsize if self.maxsize != 0 else 0.0,
            "uptime_seconds": uptime,
        }

    def clear(self) -> None:
        """Discards every queued item; discarded items are not counted as popped."""
        while not self.queue.empty():
            try:
                self.queue.get_nowait()
            except queue.Empty:
                break
