"""``QsimBackend``: the synchronous simulator contract on qsim (qsimcirq).

Circuits reach qsim through the circuit model's ``to_cirq``. Only the qubits on which a gate acts
are measured, in ascending order, so a counts key has one character per such qubit. Sampling
draws from NumPy's process-wide generator (the simulator gets no private seed), so
``np.random.seed`` makes counts reproducible. qsim's states are single precision (complex64).

Without a thread count (or with 0) the simulator runs on the cores this process may use: the
kit's own "choose for me" value crashes the process on a one-shot run.
"""

from __future__ import annotations

import logging
import os
from typing import Any

import numpy as np

from .._checks import checked
from ..core import UnifiedCircuit
from . import _simulator_runs as runs
from .simulator_backend import SimulatorCapabilities, SimulatorExecutionResult

try:
    import cirq
    import qsimcirq

    HAS_QSIM = True
except ImportError:
    cirq = qsimcirq = None
    HAS_QSIM = False

logger = logging.getLogger(__name__)

__all__ = ["HAS_QSIM", "QsimBackend", "create_qsim_backend"]

_KEY = "result"
_MAX_QUBITS = 30
_AMPLITUDE_BYTES = 8  # complex64


def _usable_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # platforms without affinity masks
        return os.cpu_count() or 1


class QsimBackend(runs.SampledSimulatorBackend):
    """qsim state-vector simulator on the CPU, or on the GPU when asked and the kit can."""

    _closed_name = "QsimBackend"

    @checked(num_threads=(int, None), use_gpu=bool, verbosity=int)
    def __init__(self, num_threads: int | None = None, use_gpu: bool = False, verbosity: int = 0) -> None:
        if not HAS_QSIM:
            raise ImportError("qsim is required for QsimBackend. Install with: pip install qsimcirq")
        if num_threads is not None and num_threads < 0:
            raise ValueError(f"num_threads must be at least 0, got: {num_threads}")
        self.num_threads = num_threads
        self.use_gpu = use_gpu
        self.verbosity = verbosity
        threads = num_threads if num_threads else _usable_cores()
        self.qsim_options = qsimcirq.QSimOptions(cpu_threads=threads, verbosity=verbosity)
        if use_gpu:
            try:
                gpu_options = qsimcirq.QSimOptions(cpu_threads=threads, verbosity=verbosity, use_gpu=True)
                self.simulator = qsimcirq.QSimSimulator(qsim_options=gpu_options)
            except Exception as error:
                logger.warning(f"GPU initialization failed: {error}, falling back to CPU")
                self.use_gpu = False
                self.simulator = qsimcirq.QSimSimulator(qsim_options=self.qsim_options)
            else:
                self.qsim_options = gpu_options
                logger.info("qsim GPU simulator initialized")
        else:
            self.simulator = qsimcirq.QSimSimulator(qsim_options=self.qsim_options)
            logger.info(f"qsim CPU simulator initialized (threads={num_threads if num_threads else 'auto'})")
        self._initialized = True

    def get_capabilities(self) -> SimulatorCapabilities:
        return runs.capabilities(_MAX_QUBITS)

    @staticmethod
    def _require_state_fits(n_qubits: int) -> None:
        runs.require_state_fits("qsim", n_qubits, _MAX_QUBITS, _AMPLITUDE_BYTES)

    def _unified_to_cirq(self, circuit: UnifiedCircuit) -> Any:
        return circuit.to_cirq()

    @checked(shots=int, parameters=(dict, None))
    def execute(
        self, circuit: UnifiedCircuit, shots: int = 1000, parameters: dict[str, float] | None = None
    ) -> SimulatorExecutionResult:
        circuit = self._runnable(circuit, shots, parameters)
        cirq_circuit = self._unified_to_cirq(circuit)
        measured = sorted(cirq_circuit.all_qubits())
        metadata = {
            "backend": "qsim",
            "shots": shots,
            "num_qubits": len(measured),
            "num_threads": self.num_threads,
            "use_gpu": self.use_gpu,
        }
        if not measured:
            # Nothing acts on any qubit: every shot is the outcome of no characters.
            return runs.sampled_result(np.zeros((shots, 0), dtype=np.int64), shots, metadata)
        # qsim allocates a state over the qubits that carry gates.
        self._require_state_fits(len(measured))
        if not any(_holds_measurement(moment) for moment in cirq_circuit):
            cirq_circuit.append(cirq.measure(*measured, key=_KEY))
        try:
            samples = self.simulator.run(cirq_circuit, repetitions=shots).measurements[_KEY]
            return runs.sampled_result(samples, shots, metadata)
        except Exception as error:
            logger.error(f"qsim execution failed: {error}")
            raise

    def get_state_vector(self, circuit: UnifiedCircuit) -> np.ndarray:
        """All ``n_qubits`` amplitudes (idle qubits stay in 0), qubit 0 the most significant bit."""
        circuit = self._runnable(circuit)
        self._require_state_fits(circuit.n_qubits)
        cirq_circuit = self._unified_to_cirq(circuit)
        if any(_holds_measurement(moment) for moment in cirq_circuit):
            cirq_circuit = cirq.Circuit(moment for moment in cirq_circuit if not _holds_measurement(moment))
        register = cirq.LineQubit.range(circuit.n_qubits)
        return self.simulator.simulate(cirq_circuit, qubit_order=register).state_vector()

    @checked(parameters=(dict, None))
    def compute_expectation(
        self, circuit: UnifiedCircuit, observable: Any, parameters: dict[str, float] | None = None
    ) -> float:
        """<Z> on qubit 0 from the state, as the difference of the two halves' weights."""
        self._check_open()
        runs.require_circuit(circuit)
        if not (isinstance(observable, str) and observable == "Z"):
            raise NotImplementedError(f"Observable type {type(observable)} not yet supported")
        state = self.get_state_vector(runs.bound_circuit(circuit, parameters))
        # Qubit 0 is the most significant bit: the first half of the amplitudes has it in 0.
        weights = np.square(np.abs(state))
        half = weights.size // 2
        return float(weights[:half].sum(dtype=np.float64) - weights[half:].sum(dtype=np.float64))

    def close(self) -> None:
        self._initialized = False
        logger.info("qsim backend closed")


def _holds_measurement(moment: Any) -> bool:
    """Whether an operation of the moment has a ``cirq.MeasurementGate`` as its gate. Cheaper than
    Cirq's measurement protocol, which asks every operation in turn; a converted circuit holds
    none, so every operation is looked at on each run."""
    return any(isinstance(getattr(operation, "gate", None), cirq.MeasurementGate) for operation in moment)


def create_qsim_backend(num_threads: int | None = None, use_gpu: bool = False) -> QsimBackend:
    """A qsim backend with verbosity 0; the GPU only when ``use_gpu`` is true."""
    return QsimBackend(num_threads=num_threads, use_gpu=use_gpu)
