import math
from dataclasses import astuple

import pytest
from qiskit import QuantumCircuit, transpile

from orvessa.analysis import resource_estimator as module
from orvessa.analysis.complexity import GateCounts
from orvessa.analysis.resource_estimator import (
    HARDWARE_MODELS,
    HardwareModel,
    ResourceEstimator,
    estimate_execution_time,
    estimate_hardware_cost,
    estimate_resources,
)
from orvessa.core import GateType, UnifiedCircuit


class FixedComplexity:
    """Reports fixed figures and records which were asked for."""

    def __init__(self, single=0, two=0, total=0, depth=0):
        self.figures = {"single": single, "two": two, "total": total, "depth": depth}
        self.asked = []

    def _answer(self, name):
        self.asked.append(name)
        return self.figures[name]

    def single_qubit_gate_count(self):
        return self._answer("single")

    def two_qubit_gate_count(self):
        return self._answer("two")

    def total_gates(self):
        return self._answer("total")

    def depth(self):
        return self._answer("depth")

    def decomposed_gate_counts(self):
        self.asked.append("decomposed")
        return GateCounts(self.figures["single"], self.figures["two"])

    def summary(self):
        return {"fixed": True}


def estimator(n_qubits, hardware=None, **figures):
    result = ResourceEstimator(UnifiedCircuit(n_qubits), hardware)
    result.complexity = FixedComplexity(**figures)
    return result


def test_presets():
    assert list(HARDWARE_MODELS) == ["generic", "ibm_quantum", "ionq", "rigetti"]
    assert HARDWARE_MODELS["generic"] == HardwareModel()
    assert astuple(HARDWARE_MODELS["ionq"]) == (
        "IonQ", 10.0, 200.0, 100.0, 0.0001, 0.005, 0.001, 1000000.0, 500000.0, 32, "all-to-all",
    )  # fmt: skip
    assert HARDWARE_MODELS["rigetti"].connectivity == "linear"
    assert HARDWARE_MODELS["ibm_quantum"].t2 == 80.0
    assert ResourceEstimator(UnifiedCircuit(1)).hardware is HARDWARE_MODELS["generic"]


def test_the_worked_example_on_the_generic_device():
    e = estimator(3, single=10, two=5, total=15, depth=6)
    assert e.estimate_execution_time() == pytest.approx(1.8)
    assert e.complexity.asked == ["decomposed", "depth", "total"]
    assert e.estimate_error_rate() == pytest.approx(0.09)
    assert e.estimate_decoherence_error() == pytest.approx(1 - math.exp(-1.8 / 100 - 1.8 / 50))
    cost = e.estimate_cost()
    assert list(cost) == ["base_cost_per_shot", "total_cost", "execution_time_seconds", "shots"]
    assert cost == {
        "base_cost_per_shot": pytest.approx(0.75),
        "total_cost": pytest.approx(768.0),
        "execution_time_seconds": pytest.approx(1.8 * 1024 / 1000000),
        "shots": 1024,
    }


def test_a_circuit_without_gates():
    e = estimator(2)
    assert e.estimate_execution_time() == 1.0
    assert e.estimate_error_rate() == pytest.approx(0.02)
    assert e.estimate_cost()["base_cost_per_shot"] == pytest.approx(0.2)


@pytest.mark.parametrize(
    ("n_qubits", "figures", "compatible", "issues"),
    [
        (50, {}, True, []),
        (51, {}, True, ["High estimated error rate: 51.00%"]),
        (3, {"two": 200}, True, ["High estimated error rate: 100.00%"]),
        (127, {}, True, ["High estimated error rate: 100.00%"]),
        (
            128,
            {},
            False,
            ["Circuit requires 128 qubits, hardware supports 127", "High estimated error rate: 100.00%"],
        ),
    ],
)
def test_compatibility(n_qubits, figures, compatible, issues):
    result = estimator(n_qubits, **figures).check_hardware_compatibility()
    assert list(result) == ["compatible", "issues", "hardware", "qubits_required", "estimated_error_rate"]
    assert (result["compatible"], result["issues"]) == (compatible, issues)
    assert (result["hardware"], result["qubits_required"]) == ("Generic", n_qubits)
    assert result["estimated_error_rate"] == pytest.approx(
        min(n_qubits * 0.01 + figures.get("two", 0) * 0.01, 1.0)
    )


def test_the_device_changes_only_the_time_of_the_cost():
    costs = {
        name: estimator(4, model, single=8, two=3, total=11, depth=5).estimate_cost(100)
        for name, model in HARDWARE_MODELS.items()
    }
    assert [c["base_cost_per_shot"] for c in costs.values()] == [pytest.approx(0.4 + 0.11 + 0.25)] * 4
    assert [c["total_cost"] for c in costs.values()] == [pytest.approx(76.0)] * 4
    ionq_time = 5 * (8 * 10.0 + 3 * 200.0) / 11 + 100.0
    assert costs["ionq"]["execution_time_seconds"] == pytest.approx(ionq_time * 100 / 1e6)
    assert len({c["execution_time_seconds"] for c in costs.values()}) == 3  # generic and ibm share times


@pytest.mark.parametrize(("shots", "counted"), [(0, 0), (1000.7, 1000), (True, 1)])
def test_shot_counts_are_truncated_integers(shots, counted):
    cost = estimator(2, single=1, total=1, depth=1).estimate_cost(shots)
    assert cost["shots"] == counted and type(cost["shots"]) is int
    assert cost["total_cost"] == pytest.approx(cost["base_cost_per_shot"] * counted)
    if counted == 0:
        assert (cost["total_cost"], cost["execution_time_seconds"]) == (0.0, 0.0)


def test_wrong_argument_kinds():
    circuit = UnifiedCircuit(2)
    with pytest.raises(TypeError, match="Argument 'shots'"):
        ResourceEstimator(circuit).estimate_cost("100")
    with pytest.raises(TypeError, match="Argument 'shots'"):
        ResourceEstimator(circuit).summary(None)
    for function in (estimate_resources, estimate_execution_time, estimate_hardware_cost):
        with pytest.raises(TypeError, match="Argument 'hardware'"):
            function(circuit, None)


def test_summary_calls_every_estimate_with_its_shots():
    e = estimator(3, single=10, two=5, total=15, depth=6)
    summary = e.summary(shots=10)
    assert list(summary) == [
        "complexity", "execution_time_us", "error_rate", "decoherence_error", "hardware_compatibility", "cost_estimate",
    ]  # fmt: skip
    assert summary["complexity"] == {"fixed": True}
    assert summary["cost_estimate"]["shots"] == 10
    assert summary["execution_time_us"] == pytest.approx(1.8)


def test_zero_coherence_time_is_a_division_by_zero():
    with pytest.raises(ZeroDivisionError):
        estimator(1, HardwareModel(t1=0.0)).estimate_decoherence_error()


def bell():
    return UnifiedCircuit(2).add_gate(GateType.H, 0).add_gate(GateType.CNOT, [0, 1])


def test_module_functions_pick_presets_by_key():
    # H then CNOT: depth 2, average gate time (10 + 200) / 2 on the trapped-ion preset.
    assert estimate_execution_time(bell(), "ionq") == pytest.approx(2 * 105.0 + 100.0)
    cost = estimate_hardware_cost(bell(), "ionq", shots=1000.7)
    assert cost["shots"] == 1000
    assert cost["base_cost_per_shot"] == pytest.approx(0.2 + 0.02 + 0.1)
    summary = estimate_resources(bell(), "rigetti", 5)
    assert summary["hardware_compatibility"]["hardware"] == "Rigetti"
    assert summary["complexity"]["two_qubit_gates"] == 1


def test_an_unknown_name_uses_the_generic_device(monkeypatch):
    used = []
    monkeypatch.setattr(module, "ResourceEstimator", lambda c, h: used.append(h) or ResourceEstimator(c, h))
    summary = estimate_resources(bell(), "IonQ")
    assert used == [HARDWARE_MODELS["generic"]]
    assert summary["hardware_compatibility"]["hardware"] == "Generic"
    assert estimate_execution_time(bell(), "nowhere") == estimate_execution_time(bell())


@pytest.mark.parametrize(
    ("kind", "qiskit_gate"),
    [(GateType.CCX, "ccx"), (GateType.CSWAP, "cswap")],
)
def test_three_qubit_gates_cost_their_decomposition(kind, qiskit_gate):
    # 20 gates on the same three qubits: depth 20, each gate run as its CNOT and one-qubit gates.
    circuit = UnifiedCircuit(3)
    reference = QuantumCircuit(3)
    for _ in range(20):
        circuit.add_gate(kind, [0, 1, 2])
        getattr(reference, qiskit_gate)(0, 1, 2)
    ops = transpile(reference, basis_gates=["cx", "u"], optimization_level=0).count_ops()
    ionq = HARDWARE_MODELS["ionq"]
    per_gate_time = (ops["u"] * ionq.single_qubit_gate_time + ops["cx"] * ionq.two_qubit_gate_time) / 20
    assert estimate_execution_time(circuit, "ionq") == pytest.approx(
        20 * per_gate_time + ionq.measurement_time
    )
    error = ops["u"] * ionq.single_qubit_error_rate + ops["cx"] * ionq.two_qubit_error_rate
    summary = estimate_resources(circuit, "ionq")
    assert summary["error_rate"] == pytest.approx(error + 3 * ionq.readout_error_rate)
    assert summary["complexity"]["decomposed_two_qubit_gates"] == ops["cx"]


def test_multi_controlled_gates_cost_their_documented_chain():
    # An X with four controls: 2 * 4 - 3 = 5 Toffolis of 6 CNOTs and 9 one-qubit gates each.
    circuit = UnifiedCircuit(5).add_gate(GateType.X, [4], [0, 1, 2, 3])
    generic = HARDWARE_MODELS["generic"]
    time = (
        1 * (45 * generic.single_qubit_gate_time + 30 * generic.two_qubit_gate_time)
        + generic.measurement_time
    )
    assert estimate_execution_time(circuit) == pytest.approx(time)
    error = (
        45 * generic.single_qubit_error_rate
        + 30 * generic.two_qubit_error_rate
        + 5 * generic.readout_error_rate
    )
    assert ResourceEstimator(circuit).estimate_error_rate() == pytest.approx(error)
