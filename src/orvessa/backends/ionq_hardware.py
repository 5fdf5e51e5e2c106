"""``IonQHardwareBackend``: a blocking IonQ backend on ``UnifiedCircuit``s that runs a batch of
circuits, one cloud job each, and waits for all of them.

It is what ``orvessa.runtime.ionq_adapter`` runs under an event loop: ``execute_batch`` blocks until
every job has finished. Jobs go through cirq-ionq's ``Service.run``; every qubit is measured once
after the last gate, and counts keys put qubit 0 first. The kits load at the first run.
"""

from __future__ import annotations

import logging
import os
import threading
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Any

from .._checks import as_text, at_least_one, checked, setting, type_error
from .._redact import check_secret
from ._ionq_common import DEFAULT_CALL_TIMEOUT, KeyHoldingBackend, call_timeout_setting, kit_retry_seconds
from ._outcome_rows import count_rows
from ._simulator_runs import require_bound

logger = logging.getLogger(__name__)

__all__ = ["HardwareResult", "IonQHardwareBackend"]

_KEY = "result"
_JOB_NAME = "orvessa_hardware"


@dataclass
class HardwareResult:
    """One circuit's run: counts by bit string (qubit 0 first, keys ascending), the shots asked
    for, and where it ran."""

    counts: dict[str, int]
    total_shots: int
    metadata: dict[str, Any] = field(default_factory=dict)


class IonQHardwareBackend(KeyHoldingBackend):
    """IonQ simulator or QPU target; the key comes from ``api_key`` or ``IONQ_API_KEY`` and is never
    logged, shown or pickled. ``call_timeout`` (seconds) bounds the kit's retries of a service that
    does not answer, as on the coroutine IonQ backends (the kit's own window is an hour)."""

    call_timeout = setting(call_timeout_setting)

    @checked(api_key=(str, None), target=str)
    def __init__(
        self,
        api_key: str | None = None,
        target: str = "simulator",
        call_timeout: float = DEFAULT_CALL_TIMEOUT,
    ) -> None:
        key = api_key if api_key is not None else os.environ.get("IONQ_API_KEY")
        if not key:
            raise ValueError("IonQHardwareBackend needs an API key: pass api_key or set IONQ_API_KEY")
        self.api_key = check_secret(key, "api_key")
        self.target = target
        self.call_timeout = call_timeout
        self._service: Any = None
        self._initialized = False
        self._connect_lock = threading.Lock()

    def __setstate__(self, state: dict[str, Any]) -> None:
        # A pickle keeps plain configuration only (no key, no service, no lock).
        self.__dict__.update(state)
        self._connect_lock = threading.Lock()

    def _connect(self) -> Any:
        with self._connect_lock:
            if self._service is None:
                if self.api_key is None:
                    raise RuntimeError("This backend has no API key (copies carry none); construct a new one")
                try:
                    import cirq_ionq
                except ImportError as error:
                    raise ImportError(
                        "cirq-ionq not installed. Install with: pip install cirq-ionq"
                    ) from error
                self._service = cirq_ionq.Service(
                    api_key=self.api_key, max_retry_seconds=kit_retry_seconds(self.call_timeout)
                )
                self._initialized = True
                logger.info(f"Connected IonQ hardware backend: {self.target}")
            return self._service

    def _program(self, circuit: Any, where: str) -> Any:
        """The Cirq circuit sent for one circuit: its gates, CZ as H CNOT H (the IonQ serializer
        refuses CZ), then a measurement of every qubit."""
        from ..core import UnifiedCircuit

        if not isinstance(circuit, UnifiedCircuit):
            raise type_error(where, "UnifiedCircuit", circuit)
        # Every parameter bound and every angle a finite real number, held as a float.
        circuit = require_bound(
            circuit,
            unbound=lambda missing: f"{where} has unbound parameter(s) {', '.join(missing)}; bind them first",
        )
        import cirq

        operations = []
        for operation in circuit.to_cirq().all_operations():
            if operation.gate == cirq.CZ:
                control, target = operation.qubits
                operations.extend([cirq.H(target), cirq.CNOT(control, target), cirq.H(target)])
            else:
                operations.append(operation)
        program = cirq.Circuit(operations)
        program.append(cirq.measure(*cirq.LineQubit.range(circuit.n_qubits), key=_KEY))
        return program

    def _sendable(self, circuit: Any, where: str) -> Any:
        """The program for a circuit, passed through the kit's serializer as the service would pass
        it (no network): kinds it cannot send (CCX, CSWAP, controlled rotations) are refused here,
        with ``where`` naming the circuit, before any job exists."""
        from cirq_ionq import serializer

        program = self._program(circuit, where)
        try:
            serializer.Serializer().serialize_single_circuit(program)
        except ValueError as error:
            raise ValueError(f"{where}: {error}") from error
        return program

    @checked(name=as_text)
    def check_circuit(self, circuit: Any, name: str = "circuit") -> None:
        """Raises, with the reason and ``name`` for the circuit, for a circuit this backend could
        not send as a job."""
        self._sendable(circuit, name)

    def _run(self, service: Any, program: Any, shots: int) -> HardwareResult:
        result = service.run(circuit=program, repetitions=shots, name=_JOB_NAME, target=self.target)
        keys, counts = count_rows(result.measurements[_KEY])
        return HardwareResult(
            counts=dict(zip(keys, counts.tolist())),
            total_shots=shots,
            metadata={"backend": "ionq_hardware", "target": self.target},
        )

    @checked(circuits=list, shots=int, max_workers=int, use_parallel=bool)
    def execute_batch(
        self, circuits: list, shots: int = 1024, max_workers: int = 10, use_parallel: bool = True
    ) -> list[HardwareResult]:
        """Runs every circuit and returns its result, in order; blocks until all have finished.

        With ``use_parallel`` up to ``max_workers`` jobs wait on the service at once. Every circuit
        converts, and passes the kit's serializer, before the first job is sent; the first failing
        job's error is raised.
        """
        at_least_one(shots, "shots")
        at_least_one(max_workers, "max_workers")
        programs = [self._sendable(circuit, f"circuits[{index}]") for index, circuit in enumerate(circuits)]
        if not programs:
            return []
        service = self._connect()
        workers = min(max_workers, len(programs)) if use_parallel else 1
        if workers == 1:
            return [self._run(service, program, shots) for program in programs]
        with ThreadPoolExecutor(max_workers=workers) as pool:
            return list(pool.map(lambda program: self._run(service, program, shots), programs))
