"""The synchronous simulator contract, checked on both simulators against NumPy references."""

import importlib
import logging
import random
import sys
from collections import Counter
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from orvessa.backends import _simulator_runs, lightning_backend, qsim_backend
from orvessa.backends.lightning_backend import LightningBackend
from orvessa.backends.qsim_backend import QsimBackend
from orvessa.backends.quantum_backend_interface import BackendType
from orvessa.backends.simulator_backend import SimulatorBackend, SimulatorCapabilities
from orvessa.core import Gate, GateType, UnifiedCircuit
from support import circuits

KINDS = [*circuits.CONTROLLABLE, GateType.CNOT, GateType.CZ, GateType.SWAP]


@pytest.fixture(params=["lightning", "qsim"])
def backend(request):
    return LightningBackend() if request.param == "lightning" else QsimBackend(num_threads=2)


def mixed_circuit(seed, n_qubits=5):
    """Every native kind once, then random ones, many under controls, on all qubits but the last,
    which idles."""
    rng = random.Random(seed)
    circuit = UnifiedCircuit(n_qubits)
    for qubit in range(n_qubits - 1):
        circuit.add_gate(GateType.H, qubit)
    for kind in [*KINDS, *(rng.choice(KINDS) for _ in range(6))]:
        kind, targets, controls, params = circuits.random_controlled_gate(
            rng, [kind], n_qubits - 1, rng.choice((0, 0, 1, 2))
        )
        circuit.add_gate(kind, targets, controls, params)
    return circuit


def measured_qubits(backend, circuit):
    """Lightning measures every qubit; qsim those a gate acts on."""
    if isinstance(backend, LightningBackend):
        return list(range(circuit.n_qubits))
    return sorted({q for gate in circuit.gates for q in [*gate.targets, *(gate.controls or [])]})


def reference_distribution(circuit, measured):
    """Outcome probabilities over the measured qubits, keyed in their order."""
    n = circuit.n_qubits
    weights = (np.abs(circuits.reference_state(circuit)) ** 2).reshape([2] * n)
    marginal = weights.sum(axis=tuple(q for q in range(n) if q not in measured))
    return {
        "".join(map(str, index)): float(marginal[index])
        for index in np.ndindex(marginal.shape)
        if marginal[index] > 1e-12
    }


def make_ready(backend):
    """A backend whose kit must not be reached: any run or device creation fails the test."""

    def reached(*args, **kwargs):
        raise AssertionError("the kit was reached")

    if isinstance(backend, LightningBackend):
        backend._create_device = reached
    else:
        backend.simulator = type("Unreachable", (), {"run": reached, "simulate": reached})()
    return backend


def rotation_circuit():
    circuit = UnifiedCircuit(2)
    circuit.add_gate(GateType.RX, 0, parameters={"angle": "theta"}).add_gate(GateType.X, 1)
    return circuit


# -- numbers ------------------------------------------------------------------------------------


@pytest.mark.parametrize("seed", range(3))
def test_state_matches_a_numpy_simulation(backend, seed):
    circuit = mixed_circuit(seed)
    state = backend.get_state_vector(circuit)
    assert state.shape == (32,)
    assert np.allclose(state, circuits.reference_state(circuit), atol=1e-5)


@pytest.mark.parametrize("seed", range(3))
def test_z_expectation_matches_a_numpy_simulation(backend, seed):
    circuit = mixed_circuit(seed)
    weights = np.abs(circuits.reference_state(circuit)) ** 2
    expected = weights[:16].sum() - weights[16:].sum()  # qubit 0 is the most significant bit
    assert backend.compute_expectation(circuit, "Z") == pytest.approx(expected, abs=1e-5)


@pytest.mark.parametrize("seed", range(2))
def test_counts_follow_the_numpy_distribution(backend, seed):
    circuit = mixed_circuit(seed)
    measured = measured_qubits(backend, circuit)
    np.random.seed(seed)
    result = backend.execute(circuit, shots=4000)
    reference = reference_distribution(circuit, measured)
    distance = 0.5 * sum(
        abs(result.probabilities.get(k, 0.0) - reference.get(k, 0.0)) for k in {*reference, *result.counts}
    )
    assert distance < 0.04
    assert result.samples.shape == (4000, len(measured))
    assert Counter("".join(map(str, row)) for row in result.samples.tolist()) == result.counts
    assert list(result.counts) == sorted(result.counts) and list(result.probabilities) == list(result.counts)
    assert result.probabilities == {key: count / 4000 for key, count in result.counts.items()}
    assert result.metadata["shots"] == 4000 and result.metadata["num_qubits"] == len(measured)
    np.random.seed(seed)
    assert backend.execute(circuit, shots=4000).counts == result.counts


def test_one_shot_gives_one_row(backend):
    circuit = UnifiedCircuit(2).add_gate(GateType.H, 0).add_gate(GateType.X, 1)
    result = backend.execute(circuit, shots=1)
    (key,) = result.counts
    assert result.samples.shape[0] == 1 and result.counts[key] == 1 and result.probabilities[key] == 1.0


# -- parameters ---------------------------------------------------------------------------------


def test_parameters_bind_a_copy(backend):
    circuit = rotation_circuit()
    assert backend.execute(circuit, shots=20, parameters={"theta": np.pi}).counts == {"11": 20}
    assert backend.compute_expectation(circuit, "Z", {"theta": np.pi / 2}) == pytest.approx(0.0, abs=1e-6)
    assert circuit.parameters["theta"].is_symbolic and circuit.parameters["theta"].value is None


def test_an_empty_parameter_map_runs_the_circuit_as_it_is(backend):
    circuit = UnifiedCircuit(2).add_gate(GateType.X, 0).add_gate(GateType.Z, 1)
    assert backend.execute(circuit, 10, {}).counts == backend.execute(circuit, 10).counts == {"10": 10}


@pytest.mark.parametrize(
    "call",
    [
        lambda b, c: b.execute(c, 10),
        lambda b, c: b.execute(c, 10, {"other": 1.0}),
        lambda b, c: b.get_state_vector(c),
        lambda b, c: b.compute_expectation(c, "Z"),
    ],
)
def test_unbound_parameters_are_refused_by_name(backend, call):
    with pytest.raises(ValueError, match="'theta'"):
        call(make_ready(backend), rotation_circuit())


@pytest.mark.parametrize("shots", [0, -3])
def test_shots_below_one_are_refused_before_the_kit(backend, shots):
    with pytest.raises(ValueError, match=f"shots must be at least 1, got: {shots}"):
        make_ready(backend).execute(UnifiedCircuit(1).add_gate(GateType.H, 0), shots)
    with pytest.raises(ValueError, match="shots must be at least 1"):
        backend.execute_batch([UnifiedCircuit(1).add_gate(GateType.H, 0)], shots)


# -- batches ------------------------------------------------------------------------------------


def flips():
    """X on qubit 0 or 1, Z on the other, RY("a") on qubit 2: every qubit carries a gate."""
    return [
        UnifiedCircuit(3)
        .add_gate(GateType.X, q)
        .add_gate(GateType.Z, 1 - q)
        .add_gate(GateType.RY, 2, parameters={"angle": "a"})
        for q in range(2)
    ]


def test_a_batch_runs_each_circuit_through_execute_in_order(backend, monkeypatch):
    calls = []
    original = backend.execute

    def spy(circuit, shots=1000, parameters=None):
        calls.append((shots, parameters))
        return original(circuit, shots=shots, parameters=parameters)

    monkeypatch.setattr(backend, "execute", spy)
    results = backend.execute_batch(flips(), shots=5, parameters=[{"a": 0.0}, {"a": np.pi}])
    assert [r.counts for r in results] == [{"100": 5}, {"011": 5}]
    assert calls == [(5, {"a": 0.0}), (5, {"a": np.pi})]


@pytest.mark.parametrize("entries", [[{"a": 0.0}], [{"a": 0.0}] * 3, []])
def test_a_batch_with_another_number_of_parameter_entries_runs_nothing(backend, entries):
    with pytest.raises(ValueError, match=f"parameters has {len(entries)} entries for 2 circuits"):
        make_ready(backend).execute_batch(flips(), 5, entries)


def test_an_empty_batch_runs_nothing_even_when_closed(backend):
    backend.close()
    assert backend.execute_batch([]) == []


def test_batch_entries_are_checked_before_anything_runs(backend):
    with pytest.raises(TypeError, match="Argument 'circuits'"):
        make_ready(backend).execute_batch([UnifiedCircuit(1), "not a circuit"], 5)


# -- lifecycle ----------------------------------------------------------------------------------


def test_capabilities(backend):
    caps = backend.get_capabilities()
    assert isinstance(backend, SimulatorBackend) and isinstance(caps, SimulatorCapabilities)
    assert caps.backend_type is BackendType.SIMULATOR and caps.backend_type.value == "simulator"
    assert (caps.supports_batching, caps.supports_shots, caps.supports_state_vector) == (True, True, True)
    assert caps.supports_density_matrix is False
    assert caps.native_gates == [GateType(k) for k in "H X Y Z S T RX RY RZ CNOT CZ SWAP".split()]
    assert caps.max_qubits == (25 if isinstance(backend, LightningBackend) else 30)


def test_closed_backends_refuse_runs_but_still_describe_themselves(backend, caplog):
    before = backend.get_capabilities()
    name = type(backend).__name__
    with caplog.at_level(logging.INFO):
        backend.close()
        backend.close()
    assert [r.getMessage() for r in caplog.records].count(
        "Lightning backend closed" if name == "LightningBackend" else "qsim backend closed"
    ) == 2
    circuit = UnifiedCircuit(1).add_gate(GateType.H, 0)
    for call in (
        lambda: backend.execute(circuit),
        lambda: backend.get_state_vector(circuit),
        lambda: backend.execute_batch([circuit]),
    ):
        with pytest.raises(RuntimeError, match=f"^{name} not initialized$"):
            call()
    assert backend.get_capabilities() == before
    backend.reset()


def test_a_failed_run_is_logged_once_and_raised_unchanged(backend, monkeypatch, caplog):
    def broken(*args):
        raise MemoryError("no room for the counts")

    monkeypatch.setattr(_simulator_runs, "sampled_result", broken)
    with caplog.at_level(logging.ERROR), pytest.raises(MemoryError, match="no room"):
        backend.execute(UnifiedCircuit(1).add_gate(GateType.H, 0), 10)
    prefix = "Lightning" if isinstance(backend, LightningBackend) else "qsim"
    assert [r.getMessage() for r in caplog.records] == [f"{prefix} execution failed: no room for the counts"]


def test_the_interface_is_abstract():
    with pytest.raises(TypeError):
        SimulatorBackend()


# -- missing kits -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("module", "hidden", "flag", "make", "message"),
    [
        (
            lightning_backend,
            "pennylane",
            "HAS_PENNYLANE",
            "LightningBackend",
            "PennyLane is required for LightningBackend",
        ),
        (
            lightning_backend,
            "pennylane",
            "HAS_PENNYLANE",
            "create_lightning_backend",
            "pip install pennylane pennylane-lightning",
        ),
        (qsim_backend, "qsimcirq", "HAS_QSIM", "QsimBackend", "qsim is required for QsimBackend"),
        (qsim_backend, "cirq", "HAS_QSIM", "create_qsim_backend", "pip install qsimcirq"),
    ],
)
def test_a_missing_kit_still_loads_the_module(monkeypatch, module, hidden, flag, make, message):
    monkeypatch.setitem(sys.modules, hidden, None)
    monkeypatch.delitem(sys.modules, module.__name__)
    monkeypatch.setattr(sys.modules["orvessa.backends"], module.__name__.rpartition(".")[2], module)
    fresh = importlib.import_module(module.__name__)
    assert fresh is not module and getattr(fresh, flag) is False
    with pytest.raises(ImportError, match=message):
        getattr(fresh, make)()


# -- angles -------------------------------------------------------------------------------------


def stored_angle(value):
    """RX on qubit 0 holding ``value`` itself, as a gate built without ``add_gate`` would."""
    circuit = UnifiedCircuit(2).add_gate(GateType.X, 1)
    circuit.gates.insert(0, Gate(GateType.RX, [0], parameters={"angle": value}))
    return circuit


ANGLE_CALLS = [
    lambda b, v: b.execute(rotation_circuit(), 10, {"theta": v}),
    lambda b, v: b.execute_batch([rotation_circuit()], 10, [{"theta": v}]),
    lambda b, v: b.get_state_vector(rotation_circuit().bind_parameters({"theta": v})),
    lambda b, v: b.compute_expectation(rotation_circuit(), "Z", {"theta": v}),
]


@pytest.mark.parametrize("value", [float("nan"), np.inf, -np.inf, np.float32("nan")])
@pytest.mark.parametrize("call", ANGLE_CALLS)
def test_non_finite_angles_are_refused_before_the_kit(backend, call, value):
    with pytest.raises(ValueError, match=r"^bind_parameters: 'theta' must be a finite angle, got"):
        call(make_ready(backend), value)


@pytest.mark.parametrize("value", [float("nan"), np.inf])
def test_non_finite_angles_held_by_a_gate_are_refused_before_the_kit(backend, value):
    with pytest.raises(ValueError, match=r"^Gate 0 \(GateType\.RX\): 'angle' must be a finite angle"):
        make_ready(backend).execute(stored_angle(value), 10)


@pytest.mark.parametrize("value", ["0.5", 0.5 + 0.5j, np.complex64(1)])
@pytest.mark.parametrize("call", ANGLE_CALLS)
def test_text_and_complex_angles_are_refused_before_the_kit(backend, call, value):
    with pytest.raises(TypeError, match="'(theta|angle)'"):
        call(make_ready(backend), value)


@pytest.mark.parametrize("value", [np.float32(0.5), np.array(0.5), Fraction(1, 2), Decimal("0.5")])
def test_real_angles_of_any_numeric_kind_run(backend, value):
    state = backend.get_state_vector(stored_angle(value))
    assert np.allclose(np.abs(state), np.abs([0, np.cos(0.25), 0, np.sin(0.25)]), atol=1e-6)


def test_a_bound_tensor_that_requires_grad_runs_as_its_number(backend):
    import torch

    tensor = torch.tensor(0.3, requires_grad=True)
    state = backend.get_state_vector(rotation_circuit().bind_parameters({"theta": tensor}))
    plain = backend.get_state_vector(rotation_circuit().bind_parameters({"theta": float(np.float32(0.3))}))
    assert np.array_equal(state, plain)
    assert np.allclose(state, [0, np.cos(0.15), 0, -1j * np.sin(0.15)], atol=1e-6)


@pytest.fixture
def copies(monkeypatch):
    """The circuits deep-copied during the test."""
    made = []
    original = UnifiedCircuit.__deepcopy__

    def counted(self, memo):
        made.append(self)
        return original(self, memo)

    monkeypatch.setattr(UnifiedCircuit, "__deepcopy__", counted)
    return made


@pytest.mark.parametrize("value", [np.float64(0.5), np.float32(0.5), Fraction(1, 2), Decimal("0.5")])
def test_a_run_with_parameters_copies_the_circuit_once(backend, copies, value):
    circuit = rotation_circuit()
    assert backend.compute_expectation(circuit, "Z", {"theta": value}) == pytest.approx(np.cos(0.5), abs=1e-6)
    assert len(copies) == 1
    assert circuit.parameters["theta"].is_symbolic and circuit.parameters["theta"].value is None


def test_a_circuit_holding_other_numbers_runs_on_a_copy_and_keeps_them(backend, copies):
    circuit = stored_angle(Fraction(1, 2))
    state = backend.get_state_vector(circuit)
    assert np.allclose(np.abs(state), np.abs([0, np.cos(0.25), 0, np.sin(0.25)]), atol=1e-6)
    assert len(copies) == 1 and type(circuit.gates[0].parameters["angle"]) is Fraction
