"""A stand-in for the blocking IonQ hardware backend, for the hardware job adapter and the async
executor: its class name is the real one's, so the executor wraps it.

``execute_batch`` blocks its calling thread until ``release`` is set (set from the start unless
``hold`` is given), then returns one result per circuit whose counts are the exact outcome weights
of a NumPy state-vector simulation times the shots (floats; qubit 0 is the first character).
"""

from __future__ import annotations

import threading
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from support.circuits import reference_state

_TINY = 1e-12


@dataclass
class Result:
    counts: dict[str, float]
    total_shots: int
    metadata: dict[str, Any] = field(default_factory=dict)


def exact_counts(circuit, shots: int) -> dict[str, float]:
    probabilities = np.abs(reference_state(circuit)) ** 2
    n = circuit.n_qubits
    return {format(i, f"0{n}b"): float(p) * shots for i, p in enumerate(probabilities) if p > _TINY}


class IonQHardwareBackend:
    def __init__(
        self, target: str = "qpu.test", hold: bool = False, fail: Exception | None = None, returns=...
    ):
        self.target = target
        self.fail = fail
        self.returns = returns
        self.release = threading.Event()
        if not hold:
            self.release.set()
        self.entered = threading.Event()
        self.calls: list[dict[str, Any]] = []
        self.threads: list[int] = []

    def execute_batch(self, circuits, shots, max_workers, use_parallel):
        self.calls.append(
            {"circuits": circuits, "shots": shots, "max_workers": max_workers, "use_parallel": use_parallel}
        )
        self.threads.append(threading.get_ident())
        self.entered.set()
        if not self.release.wait(timeout=30):
            raise RuntimeError("the test never released the backend")
        if self.fail is not None:
            raise self.fail
        if self.returns is not ...:
            return self.returns
        return [
            Result(exact_counts(circuit, shots), shots, {"circuit": index, "target": self.target})
            for index, circuit in enumerate(circuits)
        ]
