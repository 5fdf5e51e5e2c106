"""Throughput of the background Parquet metrics writer, and how a flush's cost grows with the file.

Each flush of ``AsyncMetricsWriter`` reads the whole file and writes it back with the new rows, so
its cost grows with the file. The peer is an append-only ``pyarrow.parquet.ParquetWriter`` that adds
one gzip row group per batch to an open file: its cost per batch stays flat, but the file has no
footer, so it cannot be read, until the writer is closed.

Run by hand:  .venv/bin/python benchmarks/bench_async_writer.py [--quick]
"""

from __future__ import annotations

import argparse
import contextlib
import io
import statistics
import tempfile
import time
from pathlib import Path

import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq

from orvessa.storage.async_buffer import AsyncBuffer
from orvessa.storage.async_writer import AsyncMetricsWriter

# The writer's own gzip level, so both sides compress alike.
GZIP_LEVEL = 1


def metric_row(i: int) -> dict:
    return {"step": i, "epoch": i // 1000, "loss": 1.0 / (i + 1), "accuracy": 0.5 + i * 1e-6, "lr": 0.01}


def ours_sustained(n_rows: int, flush_interval: int, directory: Path) -> float:
    """Rows per second from the first push until ``stop`` has written every row."""
    path = directory / f"ours_{n_rows}_{flush_interval}.parquet"
    buffer = AsyncBuffer(maxsize=n_rows + 1)
    writer = AsyncMetricsWriter(buffer, path, flush_interval=flush_interval)
    with contextlib.redirect_stdout(io.StringIO()):
        start = time.perf_counter()
        writer.start()
        for i in range(n_rows):
            buffer.push(metric_row(i))
        # Let the thread work through the buffer as it would during training, then stop.
        while len(buffer) > 0:
            time.sleep(0.001)
        writer.stop()
        elapsed = time.perf_counter() - start
    assert writer.rows_written == n_rows and len(pd.read_parquet(path)) == n_rows, "rows lost"
    return n_rows / elapsed


def peer_sustained(n_rows: int, flush_interval: int, directory: Path) -> float:
    """Same rows, appended as one row group per batch to an open ParquetWriter."""
    path = directory / f"peer_{n_rows}_{flush_interval}.parquet"
    start = time.perf_counter()
    writer = None
    for first in range(0, n_rows, flush_interval):
        batch = pa.Table.from_pylist(
            [metric_row(i) for i in range(first, min(first + flush_interval, n_rows))]
        )
        if writer is None:
            writer = pq.ParquetWriter(path, batch.schema, compression="gzip", compression_level=GZIP_LEVEL)
        writer.write_table(batch)
    writer.close()
    elapsed = time.perf_counter() - start
    assert pq.read_metadata(path).num_rows == n_rows
    return n_rows / elapsed


def seed_file(path: Path, n_rows: int) -> None:
    pd.DataFrame([metric_row(i) for i in range(n_rows)]).to_parquet(
        path, engine="pyarrow", compression="gzip", index=False
    )


def ours_flush_seconds(existing_rows: int, batch: int, directory: Path, repeats: int) -> float:
    """Median time of one flush of ``batch`` rows onto a file of ``existing_rows`` rows."""
    path = directory / f"flush_{existing_rows}.parquet"
    times = []
    for _ in range(repeats):
        seed_file(path, existing_rows)
        writer = AsyncMetricsWriter(AsyncBuffer(), path)
        writer.rows = [metric_row(existing_rows + i) for i in range(batch)]
        start = time.perf_counter()
        writer._flush()
        times.append(time.perf_counter() - start)
        assert writer.errors == 0 and writer.rows == []
    return statistics.median(times)


def peer_append_seconds(existing_rows: int, batch: int, directory: Path, repeats: int) -> float:
    """Median time of appending one row group of ``batch`` rows to an open writer of ``existing_rows`` rows."""
    path = directory / f"peer_flush_{existing_rows}.parquet"
    times = []
    for _ in range(repeats):
        seed = pa.Table.from_pylist([metric_row(i) for i in range(existing_rows)])
        writer = pq.ParquetWriter(path, seed.schema, compression="gzip", compression_level=GZIP_LEVEL)
        writer.write_table(seed)
        rows = [metric_row(existing_rows + i) for i in range(batch)]
        start = time.perf_counter()
        writer.write_table(pa.Table.from_pylist(rows, schema=seed.schema))
        times.append(time.perf_counter() - start)
        writer.close()
    return statistics.median(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller sizes, for a smoke run")
    args = parser.parse_args()
    sustained_cases = [(20_000, 100), (100_000, 1000)] if not args.quick else [(2_000, 100), (10_000, 1000)]
    file_sizes = [1_000, 10_000, 100_000, 500_000] if not args.quick else [1_000, 10_000]
    batch, repeats = 1000, 3

    with tempfile.TemporaryDirectory() as tmp:
        directory = Path(tmp)
        print("Sustained throughput (rows/s, higher is better), producer pushing as fast as it can")
        print(f"{'rows':>8} {'flush_interval':>14} {'ours':>12} {'peer':>12} {'ours/peer':>10}")
        for n_rows, interval in sustained_cases:
            ours = ours_sustained(n_rows, interval, directory)
            peer = peer_sustained(n_rows, interval, directory)
            print(f"{n_rows:>8} {interval:>14} {ours:>12,.0f} {peer:>12,.0f} {ours / peer:>10.2f}")

        print()
        print(f"Cost of one flush of {batch} rows by size of the file (ms, lower is better)")
        print(f"{'file rows':>10} {'ours':>10} {'peer':>10} {'ours/peer':>10}")
        for size in file_sizes:
            ours = ours_flush_seconds(size, batch, directory, repeats) * 1e3
            peer = peer_append_seconds(size, batch, directory, repeats) * 1e3
            print(f"{size:>10} {ours:>10.1f} {peer:>10.1f} {ours / peer:>10.1f}")


if __name__ == "__main__":
    main()
