"""Background thread that drains metric rows from a buffer and appends them to a Parquet file.

The buffer is reached only through ``pop(timeout=...)``; any object offering that serves. Each
flush reads the whole file, appends the pending rows below it and replaces the file whole.
"""

from __future__ import annotations

import numbers
import os
import threading
import time
from pathlib import Path
from typing import Any

import pyarrow.parquet as pq

from orvessa._atomic_write import remove_stale_temporaries, replace_file
from orvessa._checks import checked, type_error

from ._metric_rows import append_rows

__all__ = ["AsyncMetricsWriter"]

_POP_TIMEOUT_S = 0.5
_ERROR_PAUSE_S = 0.1
_STOP_WAIT_S = 5.0
# Bound on the drain at stop, so producers that never stop pushing cannot hold the thread.
_DRAIN_LIMIT_S = 5.0
# Every flush rewrites the whole file; on metric columns gzip level 1 compresses as well as the
# default level 9 at about a tenth of the time.
_GZIP_LEVEL = 1


def _has_items(buffer: Any) -> bool:
    """Whether a buffer that can tell its length still holds items (a queued None looks like a time-out)."""
    try:
        return len(buffer) > 0
    except TypeError:
        return False


class AsyncMetricsWriter(threading.Thread):
    """Daemon thread appending batches of metric rows (maps of column to value) to one Parquet file."""

    @checked(flush_interval=int, flush_seconds=numbers.Real)
    def __init__(
        self,
        buffer: Any,
        output_path: str | os.PathLike[str],
        flush_interval: int = 100,
        flush_seconds: float = 10.0,
    ) -> None:
        if not isinstance(output_path, str | os.PathLike):
            raise type_error("output_path", "str or path", output_path)
        super().__init__(name="AsyncMetricsWriter", daemon=True)
        self.buffer = buffer
        self.output_path = Path(output_path)
        self.flush_interval = flush_interval
        self.flush_seconds = flush_seconds
        self.rows: list[Any] = []
        self._stop_event = threading.Event()
        self.output_path.parent.mkdir(parents=True, exist_ok=True)
        remove_stale_temporaries(self.output_path)
        self._last_flush = time.time()
        self.rows_written = 0
        self.flushes = 0
        self.errors = 0

    def run(self) -> None:
        print(f"📝 AsyncMetricsWriter started: {self.output_path}")
        while not self._stop_event.is_set():
            try:
                item = self.buffer.pop(timeout=_POP_TIMEOUT_S)
                if item is not None:
                    self.rows.append(item)
                due = (
                    len(self.rows) >= self.flush_interval
                    or time.time() - self._last_flush >= self.flush_seconds
                )
                if due and self.rows:
                    self._flush()
            except Exception as error:
                print(f"⚠️  AsyncMetricsWriter error: {error}")
                self.errors += 1
                time.sleep(_ERROR_PAUSE_S)
        # Rows pushed before stop() must reach the file, so take what the buffer still holds.
        self._drain()
        if self.rows:
            self._flush()
        print(f"✓ AsyncMetricsWriter stopped: {self.rows_written} rows written, {self.flushes} flushes")

    def _drain(self) -> None:
        deadline = time.monotonic() + _DRAIN_LIMIT_S
        try:
            while time.monotonic() < deadline:
                item = self.buffer.pop(timeout=0)
                if item is not None:
                    self.rows.append(item)
                elif not _has_items(self.buffer):
                    return
        except Exception as error:
            print(f"⚠️  AsyncMetricsWriter error: {error}")
            self.errors += 1

    def _flush(self) -> None:
        """Appends the pending rows to the file; on failure they stay pending for the next attempt.

        Stored values never change, nor do column types, except that an integer column widens to
        float64 for a fraction when a double holds its values exactly. A row that fits no lossless
        column type is left out alone (counted as an error and reported with its column), so it
        cannot block later rows.
        """
        if not self.rows:
            return
        try:
            existing = pq.read_table(self.output_path) if self.output_path.exists() else None
            table, kept, dropped = append_rows(existing, self.rows)
            # Rows of empty maps on a file without columns add no row to it.
            added = table.num_rows - (existing.num_rows if existing is not None else 0)
            for row in dropped:
                where = f"column '{row.column}'" if row.column is not None else "the row itself"
                print(f"⚠️  Dropped metrics row {row.index} of this flush ({where}): {row.reason}")
                self.errors += 1
            self.rows = kept
            if not added:
                self.rows = []
                return
            replace_file(
                self.output_path,
                lambda tmp: pq.write_table(table, tmp, compression="gzip", compression_level=_GZIP_LEVEL),
            )
            self.rows_written += added
            self.flushes += 1
            self._last_flush = time.time()
            self.rows = []
        except Exception as error:
            print(f"⚠️  Error writing metrics: {error}")
            self.errors += 1

    def stop(self) -> None:
        """Asks the thread to finish (drain, final flush) and waits up to 5 seconds for it."""
        self._stop_event.set()
        self.join(timeout=_STOP_WAIT_S)

    def stats(self) -> dict[str, Any]:
        return {
            "rows_written": self.rows_written,
            "flushes": self.flushes,
            "errors": self.errors,
            "pending_rows": len(self.rows),
            "output_path": str(self.output_path),
        }
