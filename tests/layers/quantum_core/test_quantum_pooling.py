import asyncio
import threading

import numpy as np
import pytest

from orvessa.layers.quantum_core.quantum_pooling import QuantumPooling

ROWS = np.array([[1, 3, 5, 7, 9, 11], [0, 0, 2, 4, 6, 6]])


def test_configuration():
    layer = QuantumPooling(n_qubits=8, pool_size=2, extra="ignored")
    assert layer.output_qubits == 4 and layer.executor is None
    assert layer.get_config() == {
        "n_qubits": 8,
        "pool_size": 2,
        "pooling_type": "measurement",
        "aggregation": "mean",
        "backend": "ionq",
        "output_qubits": 4,
    }


def test_construction_errors():
    with pytest.raises(ValueError, match=r"^n_qubits \(7\) must be divisible by pool_size \(2\)$"):
        QuantumPooling(7, 2)
    with pytest.raises(ZeroDivisionError):
        QuantumPooling(4, 0)
    with pytest.raises(TypeError, match="'backend'"):
        QuantumPooling(4, backend=None)
    assert QuantumPooling(4.9, 2.0).n_qubits == 4


@pytest.mark.parametrize(
    ("aggregation", "expected"),
    [
        ("mean", [[2.0, 6.0, 10.0], [0.0, 3.0, 6.0]]),
        ("max", [[3, 7, 11], [0, 4, 6]]),
        ("sum", [[4, 12, 20], [0, 6, 12]]),
    ],
)
@pytest.mark.parametrize("pooling_type", ["measurement", "partial_trace"])
def test_aggregations(aggregation, expected, pooling_type):
    layer = QuantumPooling(6, 2, pooling_type=pooling_type, aggregation=aggregation)
    out = asyncio.run(layer.call_async(ROWS, training=True))
    np.testing.assert_array_equal(out, expected)
    assert out.dtype == (np.float64 if aggregation == "mean" else ROWS.dtype)


def test_shapes_follow_the_input():
    assert asyncio.run(QuantumPooling(4, 2).call_async(np.ones((3, 6)))).shape == (3, 3)
    np.testing.assert_array_equal(asyncio.run(QuantumPooling(4, 1).call_async(ROWS)), ROWS)
    with pytest.raises(ValueError):
        asyncio.run(QuantumPooling(4, 2).call_async(np.ones((2, 5))))
    with pytest.raises(IndexError):
        asyncio.run(QuantumPooling(4, 2).call_async(np.ones(4)))


def test_unknown_kinds_fail_at_the_forward_pass():
    with pytest.raises(ValueError, match="^Unknown aggregation: median$"):
        asyncio.run(QuantumPooling(6, 2, aggregation="median").call_async(ROWS))
    with pytest.raises(ValueError, match="^Unknown pooling type: average$"):
        asyncio.run(QuantumPooling(6, 2, pooling_type="average").call_async(ROWS))


def test_sync_call_refused_inside_a_running_loop():
    layer = QuantumPooling(6, 2)

    async def inside():
        loop = asyncio.get_running_loop()
        with pytest.raises(RuntimeError, match=r"^Cannot use synchronous call in async context\."):
            layer(ROWS)
        assert asyncio.get_running_loop() is loop

    asyncio.run(inside())


def test_sync_call_installs_and_reuses_a_loop_in_a_fresh_thread():
    layer = QuantumPooling(6, 2)
    seen = {}

    def worker():
        seen["first"] = layer(ROWS)
        seen["loop"] = asyncio.get_event_loop()
        layer(ROWS, training=True)
        seen["again"] = asyncio.get_event_loop()
        seen["loop"].close()

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    np.testing.assert_array_equal(seen["first"], [[2.0, 6.0, 10.0], [0.0, 3.0, 6.0]])
    assert seen["again"] is seen["loop"]


def test_sync_call_replaces_a_closed_loop():
    layer = QuantumPooling(6, 2)
    result = {}

    def worker():
        closed = asyncio.new_event_loop()
        asyncio.set_event_loop(closed)
        closed.close()
        result["out"] = layer(ROWS)
        result["replaced"] = asyncio.get_event_loop() is not closed
        asyncio.get_event_loop().close()

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    assert result["replaced"] and result["out"].shape == (2, 3)
