import fcntl
import threading
import time

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from orvessa.storage.async_buffer import AsyncBuffer
from orvessa.storage.async_writer import AsyncMetricsWriter


def wait_until(condition, limit=10.0):
    deadline = time.monotonic() + limit
    while not condition():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.01)


@pytest.fixture
def path(tmp_path):
    return tmp_path / "metrics.parquet"


@pytest.fixture
def running():
    """Starts writers and makes sure each one is stopped when the test ends."""
    writers = []

    def start(writer):
        writers.append(writer)
        writer.start()
        return writer

    yield start
    for writer in writers:
        if writer.is_alive():
            writer.stop()


class TestConstruction:
    def test_fields_thread_and_directory(self, tmp_path):
        target = tmp_path / "new" / "deeper" / "m.parquet"
        writer = AsyncMetricsWriter(AsyncBuffer(), str(target), flush_interval=3.7, flush_seconds=2)
        assert target.parent.is_dir() and not target.exists()
        assert (writer.flush_interval, writer.flush_seconds) == (3, 2.0)
        assert type(writer.flush_seconds) is float
        assert writer.daemon and writer.name == "AsyncMetricsWriter" and not writer.is_alive()
        assert writer.stats() == {
            "rows_written": 0,
            "flushes": 0,
            "errors": 0,
            "pending_rows": 0,
            "output_path": str(target),
        }

    @pytest.mark.parametrize(
        "kwargs",
        [{"flush_interval": "100"}, {"flush_seconds": "10"}, {"output_path": 42}],
    )
    def test_wrong_kinds(self, tmp_path, kwargs):
        args = {"buffer": AsyncBuffer(), "output_path": tmp_path / "m.parquet", **kwargs}
        with pytest.raises(TypeError):
            AsyncMetricsWriter(**args)

    def test_blocked_directory_raises(self, tmp_path):
        (tmp_path / "file").write_text("x")
        with pytest.raises(OSError):
            AsyncMetricsWriter(AsyncBuffer(), tmp_path / "file" / "m.parquet")


class TestFileForm:
    def test_append_unites_columns_in_order_and_fills_nulls(self, path):
        writer = AsyncMetricsWriter(AsyncBuffer(), path)
        writer.rows = [{"step": i, "loss": 1.0 / (i + 1), "phase": "train"} for i in range(3)]
        writer._flush()
        writer.rows = [{"step": 3, "acc": 0.5, "loss": 0.2, "flag": True}, {"step": 4, "loss": 0.1}]
        writer._flush()
        table = pq.read_table(path)
        assert table.column_names == ["step", "loss", "phase", "acc", "flag"]
        df = table.to_pandas()
        assert df["step"].tolist() == [0, 1, 2, 3, 4]
        assert df["acc"].isna().tolist() == [True, True, True, False, True]
        assert df["phase"].tolist()[:3] == ["train"] * 3 and df["acc"][3] == 0.5
        assert writer.stats()["rows_written"] == 5 and writer.flushes == 2 and writer.rows == []
        metadata = pq.ParquetFile(path).metadata
        compressions = {
            metadata.row_group(g).column(c).compression
            for g in range(metadata.num_row_groups)
            for c in range(metadata.num_columns)
        }
        assert compressions == {"GZIP"}
        assert "__index_level_0__" not in table.column_names

    def test_failed_rewrite_leaves_previous_file_whole(self, path, monkeypatch, capsys):
        writer = AsyncMetricsWriter(AsyncBuffer(), path)
        writer.rows = [{"a": 1}, {"a": 2}]
        writer._flush()
        before = path.read_bytes()

        def crash_mid_write(table, target, **kwargs):
            with open(target, "wb") as fh:
                fh.write(b"PAR1 half a file")
            raise OSError("disk full")

        monkeypatch.setattr(pq, "write_table", crash_mid_write)
        last_flush = writer._last_flush
        writer.rows = [{"a": 3}]
        writer._flush()
        assert capsys.readouterr().out == "⚠️  Error writing metrics: disk full\n"
        assert path.read_bytes() == before
        assert sorted(p.name for p in path.parent.iterdir()) == [path.name]
        assert (writer.errors, writer.rows_written, writer.rows, writer._last_flush) == (
            1,
            2,
            [{"a": 3}],
            last_flush,
        )

    def test_stored_values_and_types_never_change(self, path):
        big = 2**60 + 1  # not a double: a float64 column would store 2**60
        writer = AsyncMetricsWriter(AsyncBuffer(), path)
        writer.rows = [{"step": big, "loss": 0.5, "phase": "train"}]
        writer._flush()
        schema = pq.read_schema(path)
        writer.rows = [{"loss": 1}, {"step": 7.0, "phase": None}, {"extra": True}]
        writer._flush()
        table = pq.read_table(path)
        assert table.schema.remove_metadata() == schema.remove_metadata().append(
            pa.field("extra", pa.bool_())
        )
        assert table.column("step").to_pylist() == [big, None, 7, None]
        assert table.column("loss").to_pylist() == [0.5, 1.0, None, None]
        assert writer.stats()["rows_written"] == 4 and writer.errors == 0

    @pytest.mark.parametrize(
        "stored, later, expected",
        [
            ([0], [0.25, 3], [0.0, 0.25, 3.0]),
            ([2**53, -(2**53), 7], [0.5], [2.0**53, -(2.0**53), 7.0, 0.5]),
            ([1], [2.5, 2**60 + 1], [1.0, 2.5]),  # a double cannot hold 2**60 + 1: that row alone is left out
        ],
    )
    def test_integer_column_widens_to_float_for_fractions(self, path, capsys, stored, later, expected):
        writer = AsyncMetricsWriter(AsyncBuffer(), path)
        writer.rows = [{"loss": value} for value in stored]
        writer._flush()
        writer.rows = [{"loss": value} for value in later]
        writer._flush()
        table = pq.read_table(path)
        assert table.schema.field("loss").type == pa.float64()
        assert table.column("loss").to_pylist() == expected
        dropped = len(stored) + len(later) - len(expected)
        assert writer.errors == dropped and writer.rows == [] and writer.rows_written == len(expected)
        assert capsys.readouterr().out.count("Dropped metrics row") == dropped

    def test_integer_column_a_double_cannot_hold_keeps_its_type(self, path, capsys):
        big = 2**53 + 1
        writer = AsyncMetricsWriter(AsyncBuffer(), path)
        writer.rows = [{"step": big}]
        writer._flush()
        writer.rows = [{"step": 0.5}, {"step": 4}]
        writer._flush()
        table = pq.read_table(path)
        assert table.schema.field("step").type == pa.int64()
        assert table.column("step").to_pylist() == [big, 4]
        assert (
            "Dropped metrics row 0 of this flush (column 'step'): 0.5 does not fit" in capsys.readouterr().out
        )

    @pytest.mark.parametrize(
        "first, later, expected_type",
        [
            (np.float32(0.5), [0.3, 1e40, 1e-50, 0.25], pa.float64()),
            (np.float16(0.5), [0.1, 70000.0], pa.float64()),
            ([1, 2], [[0.5, 3], [4]], pa.list_(pa.float64())),
            (
                {"a": 1, "b": "x"},
                [{"a": 0.5, "b": "y"}],
                pa.struct([("a", pa.float64()), ("b", pa.string())]),
            ),
            ([np.float32(0.5)], [[0.3]], pa.list_(pa.float64())),
            (np.int8(3), [1000, 2**40], pa.int64()),
        ],
    )
    def test_later_values_widen_a_narrow_column_instead_of_being_rounded_or_dropped(
        self, path, capsys, first, later, expected_type
    ):
        """A value the stored type holds only rounded (0.3 in float32, 1e40 as inf, 1e-50 as 0) or not
        at all (a fraction in a list of integers) widens the column; stored values stay as they were."""
        writer = AsyncMetricsWriter(AsyncBuffer(), path)
        writer.rows = [{"m": first}]
        writer._flush()
        writer.rows = [{"m": value} for value in later]
        writer._flush()
        table = pq.read_table(path)
        assert table.schema.field("m").type == expected_type
        plain = first.item() if isinstance(first, np.generic) else first
        if isinstance(first, list):
            plain = [v.item() if isinstance(v, np.generic) else v for v in first]
        assert table.column("m").to_pylist() == [plain, *later]
        assert writer.errors == 0 and writer.rows_written == 1 + len(later)
        assert "Dropped" not in capsys.readouterr().out

    def test_values_a_float32_column_holds_exactly_keep_it(self, path):
        writer = AsyncMetricsWriter(AsyncBuffer(), path)
        writer.rows = [{"m": np.float32(0.5)}]
        writer._flush()
        writer.rows = [{"m": 0.25}, {"m": float("nan")}, {"m": float("inf")}, {"m": 3}]
        writer._flush()
        table = pq.read_table(path)
        assert table.schema.field("m").type == pa.float32()
        assert table.column("m").to_pylist()[:2] == [0.5, 0.25] and table.column("m").to_pylist()[3:] == [
            float("inf"),
            3.0,
        ]

    def test_rows_are_counted_as_written_only_when_written(self, path):
        writer = AsyncMetricsWriter(AsyncBuffer(), path)
        writer.rows = [{}, {}]
        writer._flush()
        assert writer.rows_written == 0 and writer.rows == []
        writer.rows = [{"a": 1}, {}]
        writer._flush()
        assert writer.rows_written == 2 == pq.read_table(path).num_rows

    def test_a_killed_writers_temporary_files_are_removed_at_the_next_open(self, path):
        stale = path.parent / f".{path.name}.k1ll3d.tmp"
        stale.write_bytes(b"half a parquet file")
        live = path.parent / f".{path.name}.l1ve00.tmp"
        live.write_bytes(b"being written")
        other = path.parent / ".other.parquet.abc.tmp"
        other.write_bytes(b"")
        with open(live, "rb") as handle:
            fcntl.flock(handle, fcntl.LOCK_EX)  # a writer still at work holds its file
            writer = AsyncMetricsWriter(AsyncBuffer(), path)
            assert not stale.exists() and live.exists() and other.exists()
            writer.rows = [{"a": 1}]
            writer._flush()
            assert live.exists()
        writer.rows = [{"a": 2}]
        writer._flush()
        assert not live.exists() and other.exists()
        assert sorted(p.name for p in path.parent.iterdir()) == [".other.parquet.abc.tmp", path.name]

    def test_a_row_that_does_not_fit_is_dropped_alone(self, path, running, capsys):
        writer = AsyncMetricsWriter(AsyncBuffer(), path)
        writer.rows = [{"step": 0, "loss": 0.5}]
        writer._flush()
        writer.rows = [
            {"step": 1, "loss": 0.25},
            {"step": 2, "loss": "oops"},
            {"step": True, "loss": 0.2},
            ["not", "a", "map"],
            {"step": 3, "loss": 0.125},
        ]
        writer._flush()
        out = capsys.readouterr().out.splitlines()
        assert out[0] == "⚠️  Dropped metrics row 1 of this flush (column 'loss'): 'oops' does not fit " + (
            "the column's type double: a string value does not fit a double column"
        )
        assert out[1].startswith("⚠️  Dropped metrics row 2 of this flush (column 'step'): True does not fit")
        assert out[2].startswith("⚠️  Dropped metrics row 3 of this flush (the row itself)")
        assert len(out) == 3 and writer.errors == 3 and writer.rows == []
        table = pq.read_table(path)
        assert table.column("step").to_pylist() == [0, 1, 3] and table.schema.field("step").type == pa.int64()
        # Rows after the bad ones keep flowing, through the thread up to its final flush.
        buffer = AsyncBuffer()
        writer = running(AsyncMetricsWriter(buffer, path, flush_interval=2))
        for row in ({"step": "four", "loss": 0.1}, {"step": 5, "loss": 0.05}, {"step": 6, "loss": 0.0}):
            buffer.push(row)
        writer.stop()
        assert pq.read_table(path).column("step").to_pylist() == [0, 1, 3, 5, 6]
        assert writer.stats()["rows_written"] == 2 and writer.errors == 1

    def test_unreadable_existing_file_fails_every_flush(self, path, running, capsys):
        path.write_text("not parquet")
        buffer = AsyncBuffer()
        writer = running(AsyncMetricsWriter(buffer, path, flush_interval=1))
        buffer.push({"a": 1})
        wait_until(lambda: writer.errors >= 2)
        writer.stop()
        out = capsys.readouterr().out.splitlines()
        failures = [line for line in out if line.startswith("⚠️  Error writing metrics: ")]
        assert len(failures) == writer.errors >= 3  # the final flush fails as well
        assert writer.rows_written == 0 and writer.stats()["pending_rows"] == 1
        assert out[-1] == "✓ AsyncMetricsWriter stopped: 0 rows written, 0 flushes"
        assert path.read_text() == "not parquet"


class TestLoop:
    def test_flush_at_interval(self, path, running, capsys):
        buffer = AsyncBuffer()
        writer = running(AsyncMetricsWriter(buffer, path, flush_interval=3))
        for i in range(3):
            buffer.push({"step": i})
        wait_until(lambda: writer.flushes == 1)
        assert writer.stats() == {
            "rows_written": 3,
            "flushes": 1,
            "errors": 0,
            "pending_rows": 0,
            "output_path": str(path),
        }
        assert len(pd.read_parquet(path)) == 3
        writer.stop()
        assert not writer.is_alive()
        out = capsys.readouterr().out.splitlines()
        assert out == [
            f"📝 AsyncMetricsWriter started: {path}",
            "✓ AsyncMetricsWriter stopped: 3 rows written, 1 flushes",
        ]

    def test_flush_due_by_time_writes_a_single_row(self, path, running):
        buffer = AsyncBuffer()
        writer = running(AsyncMetricsWriter(buffer, path, flush_interval=1000, flush_seconds=0))
        buffer.push({"step": 1})
        wait_until(lambda: writer.flushes == 1)
        assert pd.read_parquet(path)["step"].tolist() == [1]

    def test_defaults_write_everything_in_the_final_flush(self, path, running, capsys):
        buffer = AsyncBuffer()
        writer = running(AsyncMetricsWriter(buffer, path))
        for i in range(5):
            buffer.push({"step": i})
        buffer.push(None)  # not a row
        wait_until(lambda: buffer.is_empty())
        assert writer.flushes == 0
        writer.stop()
        assert (
            capsys.readouterr().out.splitlines()[-1]
            == "✓ AsyncMetricsWriter stopped: 5 rows written, 1 flushes"
        )
        assert pd.read_parquet(path)["step"].tolist() == [0, 1, 2, 3, 4]

    def test_stop_drains_rows_the_thread_never_popped(self, path):
        buffer = AsyncBuffer()
        for i in range(250):
            buffer.push({"step": i})
        buffer.push(None)
        buffer.push({"step": 250})
        writer = AsyncMetricsWriter(buffer, path, flush_interval=100)
        # An unstarted thread cannot be waited for; the stop flag is set all the same.
        with pytest.raises(RuntimeError):
            writer.stop()
        writer.start()
        writer.join(10)
        assert not writer.is_alive()
        assert pd.read_parquet(path)["step"].tolist() == list(range(251))
        assert buffer.is_empty() and writer.rows_written == 251

    def test_loop_errors_are_printed_counted_and_survived(self, path, running, capsys):
        class FlakyBuffer:
            def __init__(self):
                self.calls = 0

            def pop(self, timeout):
                self.calls += 1
                if self.calls == 1:
                    raise RuntimeError("boom")
                return {"n": self.calls} if self.calls <= 3 else None

        writer = running(AsyncMetricsWriter(FlakyBuffer(), path, flush_interval=2))
        wait_until(lambda: writer.flushes == 1)
        writer.stop()
        assert "⚠️  AsyncMetricsWriter error: boom" in capsys.readouterr().out.splitlines()
        assert writer.errors == 1 and pd.read_parquet(path)["n"].tolist() == [2, 3]


def test_soak_producers_while_flushing(path):
    """Several producers push while the writer flushes; the file holds exactly the accepted rows."""
    producers, per_producer = 4, 5000
    buffer = AsyncBuffer(maxsize=1000)
    writer = AsyncMetricsWriter(buffer, path, flush_interval=400)
    accepted = [[] for _ in range(producers)]

    def produce(p):
        for i in range(per_producer):
            if buffer.push({"producer": p, "seq": i, "loss": 1.0 / (i + 1)}):
                accepted[p].append(i)
            if i % 20 == 0:
                time.sleep(0.002)  # paced, so flushes happen while rows keep arriving

    writer.start()
    threads = [threading.Thread(target=produce, args=(p,)) for p in range(producers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    writer.stop()
    assert not writer.is_alive()

    df = pd.read_parquet(path)
    expected_rows = producers * per_producer - buffer.dropped_count
    assert len(df) == expected_rows == buffer.pushed_count == writer.rows_written
    assert writer.errors == 0 and writer.flushes > 5
    for p in range(producers):
        # Per producer, rows arrive in the order they were pushed.
        assert df.loc[df["producer"] == p, "seq"].tolist() == accepted[p]
