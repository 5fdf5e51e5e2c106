import threading
import time

import pytest

from orvessa.storage.async_buffer import AsyncBuffer


def test_new_buffer_defaults_and_stats():
    buffer = AsyncBuffer()
    assert (buffer.name, buffer.maxsize, len(buffer), buffer.is_empty(), buffer.is_full()) == (
        "async_buffer",
        10000,
        0,
        True,
        False,
    )
    stats = buffer.stats()
    assert list(stats) == [
        "name",
        "size",
        "maxsize",
        "pushed",
        "popped",
        "dropped",
        "drop_rate",
        "utilization",
        "uptime_seconds",
    ]
    assert {k: stats[k] for k in list(stats)[:-1]} == {
        "name": "async_buffer",
        "size": 0,
        "maxsize": 10000,
        "pushed": 0,
        "popped": 0,
        "dropped": 0,
        "drop_rate": 0,
        "utilization": 0.0,
    }
    assert stats["uptime_seconds"] >= 0


@pytest.mark.parametrize("name, expected", [("", "async_buffer"), (None, "async_buffer"), ("train", "train")])
def test_name(name, expected):
    assert AsyncBuffer(name=name).name == expected


@pytest.mark.parametrize("kwargs, match", [({"maxsize": "10"}, "maxsize"), ({"name": 3}, "name")])
def test_constructor_kinds(kwargs, match):
    with pytest.raises(TypeError, match=match):
        AsyncBuffer(**kwargs)


def test_fractional_maxsize_is_truncated():
    assert AsyncBuffer(maxsize=2.9).maxsize == 2


def test_overflow_is_counted_and_reported_every_hundredth_drop(capsys):
    buffer = AsyncBuffer(maxsize=2)
    assert [buffer.push(i) for i in range(3)] == [True, True, False]
    assert buffer.is_full() and buffer.dropped_count == 1
    assert capsys.readouterr().out == ""
    for _ in range(98):
        buffer.push("x")
    assert capsys.readouterr().out == ""  # 99 drops so far
    buffer.push("x")
    assert capsys.readouterr().out == "⚠️  async_buffer: Buffer full, dropped 100 items\n"
    for _ in range(100):
        buffer.push("x")
    assert capsys.readouterr().out == "⚠️  async_buffer: Buffer full, dropped 200 items\n"
    assert buffer.pushed_count == 2 and buffer.stats()["utilization"] == 1.0


def test_drop_rate():
    buffer = AsyncBuffer(maxsize=3)
    for i in range(4):
        buffer.push(i)
    assert buffer.stats()["drop_rate"] == 0.25


def test_fifo_order_and_pop_counts():
    buffer = AsyncBuffer()
    items = [{"step": i} for i in range(5)]
    for item in items:
        buffer.push(item)
    popped = [buffer.pop(timeout=0) for _ in range(5)]
    assert popped == items and popped[0] is items[0]
    assert buffer.pop(timeout=0) is None
    assert buffer.pop(timeout=0.05) is None
    assert buffer.stats()["popped"] == 5


def test_pop_waits_for_another_thread():
    buffer = AsyncBuffer()

    def producer():
        time.sleep(0.05)  # give pop() time to start waiting
        buffer.push("late")

    thread = threading.Thread(target=producer)
    thread.start()
    assert buffer.pop() == "late"
    thread.join()


def test_pop_argument_checks():
    buffer = AsyncBuffer()
    with pytest.raises(TypeError):
        buffer.pop(timeout="1")
    with pytest.raises(ValueError):
        buffer.pop(timeout=-1)
    assert buffer.popped_count == 0


def test_none_item_is_an_item():
    buffer = AsyncBuffer()
    assert buffer.push(None) is True
    assert buffer.pop(timeout=0) is None
    assert (buffer.pushed_count, buffer.popped_count) == (1, 1)


def test_clear_discards_without_counting():
    buffer = AsyncBuffer()
    for i in range(5):
        buffer.push(i)
    buffer.pop(timeout=0)
    buffer.clear()
    stats = buffer.stats()
    assert (stats["size"], stats["pushed"], stats["popped"]) == (0, 5, 1)


@pytest.mark.parametrize("maxsize, utilization", [(0, 0.0), (-5, -0.6)])
def test_unbounded_buffer(maxsize, utilization):
    buffer = AsyncBuffer(maxsize=maxsize)
    assert all(buffer.push(i) for i in range(3))
    assert not buffer.is_full() and buffer.dropped_count == 0
    assert buffer.stats()["utilization"] == pytest.approx(utilization)


def test_concurrent_producers_lose_no_count():
    buffer = AsyncBuffer(maxsize=500)
    accepted = [0] * 8

    def produce(slot):
        for i in range(5000):
            accepted[slot] += buffer.push((slot, i))

    threads = [threading.Thread(target=produce, args=(s,)) for s in range(8)]
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        buffer.pop(timeout=0.01)
    for t in threads:
        t.join()
    assert buffer.pushed_count == sum(accepted)
    assert buffer.pushed_count + buffer.dropped_count == 8 * 5000
    assert buffer.pushed_count - buffer.popped_count == len(buffer)


def test_pop_timeout_that_is_not_a_number_names_the_argument():
    from orvessa.storage.async_buffer import AsyncBuffer

    with pytest.raises(
        TypeError, match="^Argument 'timeout' has incorrect type \\(expected float, got str\\)$"
    ):
        AsyncBuffer(maxsize=4).pop(timeout="soon")
