"""Stand-ins for the IonQ cloud at the kits' client boundary; nothing touches the network.

- ``FakeService`` replaces ``cirq_ionq.Service`` (``install_cirq_service``). Every job passes the
  kit's own serializer, so what the real service would refuse is refused here, and answers with
  the kit's own result types from an exact Cirq simulation: a ``SimulatorResult`` of exact
  probabilities on simulator targets, a ``QPUResult`` of counts sampled from them (NumPy's global
  generator) on targets starting with "qpu". ``run`` returns a ``cirq.Result`` as the kit's does.
- ``FakeIonQProvider`` replaces qiskit-ionq's ``IonQProvider`` (``install_qiskit_provider``): its
  backends check each circuit with the kit's ``qiskit_circ_to_ionq_circ`` and run it on Qiskit's
  ``BasicSimulator``.
"""

from __future__ import annotations

import itertools
from typing import Any

import cirq
import cirq_ionq
import numpy as np
import qiskit_ionq
from cirq_ionq import ionq_exceptions, results, serializer

_TINY = 1e-12
# Job settings of ``create_job`` that the kit's serializer writes into the program.
_SERIALIZED = ("compilation", "error_mitigation", "noise", "metadata", "dry_run")


def exact_distribution(circuit: cirq.AbstractCircuit) -> tuple[np.ndarray, int]:
    """Outcome probabilities over line qubits 0..n-1 (qubit 0 the most significant bit), and n."""
    n_qubits = max(q.x for q in circuit.all_qubits()) + 1
    unitary_part = cirq.Circuit(op for op in circuit.all_operations() if not cirq.is_measurement(op))
    state = cirq.final_state_vector(
        unitary_part, qubit_order=cirq.LineQubit.range(n_qubits), dtype=np.complex128
    )
    probabilities = np.abs(state) ** 2
    return probabilities / probabilities.sum(), n_qubits


def _measurement_dict(circuit: cirq.AbstractCircuit) -> dict[str, list[int]]:
    return {
        cirq.measurement_key_name(op): [q.x for q in op.qubits]
        for op in circuit.all_operations()
        if cirq.is_measurement(op)
    }


class FakeJob:
    """A job of the stand-in service; set ``state`` to move it through the service's states."""

    def __init__(self, job_id: str, name: Any, target: str, repetitions: int, result: Any) -> None:
        self._job_id, self._name, self._target = job_id, name, target
        self._repetitions, self._result = repetitions, result
        self.state = "completed"

    def job_id(self) -> str:
        return self._job_id

    def name(self) -> Any:
        return self._name

    def target(self) -> str:
        return self._target

    def status(self) -> str:
        return self.state

    def repetitions(self) -> int:
        return self._repetitions

    def cancel(self) -> None:
        self.state = "canceled"

    def results(self) -> Any:
        if self.state != "completed":
            raise RuntimeError(f"Job was not completed successfully. Instead had status: {self.state}")
        return self._result


class FakeService:
    """``cirq_ionq.Service`` without the cloud; keeps every job it made in ``created``."""

    _ids = itertools.count(1)

    def __init__(self, remote_host: Any = None, api_key: Any = None, default_target: Any = None, **settings):
        self.api_key = api_key
        self.default_target = default_target
        self.jobs: dict[str, FakeJob] = {}
        self.created: list[dict[str, Any]] = []

    def create_job(
        self,
        circuit: cirq.AbstractCircuit,
        repetitions: int = 100,
        name: Any = None,
        target: Any = None,
        **options,
    ) -> FakeJob:
        target = target or self.default_target
        if not target:
            raise ValueError("Target must be set, either in the service or in the job")
        # The kit's own serializer checks the circuit and the job settings it takes (noise, ...).
        settings = {key: options[key] for key in _SERIALIZED if key in options}
        program = serializer.Serializer().serialize_single_circuit(circuit, **settings)
        probabilities, n_qubits = exact_distribution(circuit)
        measured = _measurement_dict(circuit)
        if target.startswith("qpu"):
            drawn = np.random.multinomial(repetitions, probabilities)
            result = results.QPUResult(
                {int(k): int(drawn[k]) for k in np.flatnonzero(drawn)}, n_qubits, measured
            )
        else:
            result = results.SimulatorResult(
                {int(k): float(probabilities[k]) for k in np.flatnonzero(probabilities > _TINY)},
                n_qubits,
                measured,
                repetitions,
            )
        job = FakeJob(f"job-{next(self._ids)}", name, target, repetitions, result)
        self.jobs[job.job_id()] = job
        self.created.append(
            {
                "circuit": circuit,
                "program": program,
                "repetitions": repetitions,
                "name": name,
                "target": target,
                "options": options,
            }
        )
        return job

    def get_job(self, job_id: str) -> FakeJob:
        if job_id not in self.jobs:
            raise ionq_exceptions.IonQNotFoundException(f"Job {job_id} not found")
        return self.jobs[job_id]

    def run(
        self,
        circuit: cirq.Circuit,
        repetitions: int,
        name: Any = None,
        target: Any = None,
        param_resolver: Any = None,
        seed: Any = None,
        **options,
    ) -> cirq.Result:
        resolver = cirq.ParamResolver(param_resolver or {})
        job = self.create_job(cirq.resolve_parameters(circuit, resolver), repetitions, name, target)
        result = job.results()
        if isinstance(result, results.QPUResult):
            return result.to_cirq_result(params=resolver)
        return result.to_cirq_result(params=resolver, seed=seed)


def install_cirq_service(monkeypatch) -> list[FakeService]:
    """Replaces ``cirq_ionq.Service``; returns the list of services made from then on."""
    made: list[FakeService] = []

    class Service(FakeService):
        def __init__(self, *args: Any, **kwargs: Any) -> None:
            super().__init__(*args, **kwargs)
            made.append(self)

    monkeypatch.setattr(cirq_ionq, "Service", Service)
    return made


class FakeIonQBackend:
    """A provider backend that checks circuits as qiskit-ionq does and simulates them locally.
    Like the real one it holds its provider, and through it the token."""

    def __init__(self, name: str, provider: FakeIonQProvider) -> None:
        self.name = name
        self.provider = provider
        self.submitted: list[tuple[Any, int]] = []

    def run(self, circuit: Any, shots: int = 1024, **options: Any) -> Any:
        from qiskit.providers.basic_provider import BasicSimulator
        from qiskit_ionq.helpers import qiskit_circ_to_ionq_circ

        qiskit_circ_to_ionq_circ(circuit)
        self.submitted.append((circuit, shots))
        return BasicSimulator().run(circuit, shots=shots)


class FakeIonQProvider:
    def __init__(self, token: Any = None, url: Any = None, custom_headers: Any = None) -> None:
        self.token = token
        self.names: list[str] = []
        self.backends: list[FakeIonQBackend] = []

    def get_backend(self, name: str) -> FakeIonQBackend:
        self.names.append(name)
        backend = FakeIonQBackend(name, self)
        self.backends.append(backend)
        return backend


def install_qiskit_provider(monkeypatch) -> list[FakeIonQProvider]:
    """Replaces ``qiskit_ionq.IonQProvider``; returns the list of providers made from then on."""
    made: list[FakeIonQProvider] = []

    class IonQProvider(FakeIonQProvider):
        def __init__(self, *args: Any, **kwargs: Any) -> None:
            super().__init__(*args, **kwargs)
            made.append(self)

    monkeypatch.setattr(qiskit_ionq, "IonQProvider", IonQProvider)
    return made


def install_unreachable_cirq_service(monkeypatch) -> None:
    """The kit's real ``Service``, pointed at a 127.0.0.1 port where nothing listens: every request is
    refused at once and retried within the kit's retry window."""
    from support.servers import free_port

    port = free_port()

    class Unreachable(cirq_ionq.Service):
        def __init__(self, **kwargs: Any) -> None:
            super().__init__(remote_host=f"http://127.0.0.1:{port}", **kwargs)

    monkeypatch.setattr(cirq_ionq, "Service", Unreachable)
