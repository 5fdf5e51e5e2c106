import logging

import numpy as np
import pytest

from orvessa.core import GateType, UnifiedCircuit
from orvessa.mitigation.probabilistic_error_cancellation import (
    AdaptivePEC,
    PECResult,
    ProbabilisticErrorCanceller,
    create_pec_mitigator,
)
from support.circuits import reference_unitary
from support.noisy import DepolarizingSimulator, expectation_executor

MODULE = "orvessa.mitigation.probabilistic_error_cancellation"
PAULIS = (GateType.X, GateType.Y, GateType.Z)


def circuit_of(n, *gates):
    circuit = UnifiedCircuit(n)
    for kind, targets, *rest in gates:
        circuit.add_gate(kind, targets, *rest)
    return circuit


@pytest.mark.parametrize(
    "kind, width, rate",
    [
        (GateType.H, 1, 0.05),
        (GateType.S, 1, 0.2),
        (GateType.CNOT, 2, 0.1),
        (GateType.SWAP, 2, 0.03),
        (GateType.CCX, 3, 0.05),
    ],
)
def test_decomposition_composed_with_the_noise_is_the_ideal_gate(kind, width, rate):
    canceller = ProbabilisticErrorCanceller(
        noise_model={"single_qubit_error_rate": rate, "two_qubit_error_rate": rate}, max_overhead=1e9
    )
    decomposition = canceller.decompose_noisy_gate(kind, width)
    simulator = DepolarizingSimulator(rate, rate, noiseless=PAULIS)
    noisy = sum(
        alpha * simulator.channel(op)
        for alpha, op in zip(decomposition.coefficients, decomposition.operations)
    )
    u = reference_unitary(decomposition.operations[0])
    assert np.allclose(noisy, np.kron(u, u.conj()), atol=1e-10)
    d = 4**width - 1
    assert len(decomposition.operations) == d + 1
    assert sum(decomposition.coefficients) == pytest.approx(1.0)
    assert decomposition.sampling_overhead == pytest.approx(1 + 2 * d * rate / (d - (d + 1) * rate))


def test_default_model_coefficients():
    canceller = ProbabilisticErrorCanceller()
    one = canceller.decompose_noisy_gate(GateType.H)
    assert one.coefficients == pytest.approx([2.999 / 2.996] + [-0.001 / 2.996] * 3)
    assert [[g.gate_type for g in op.gates] for op in one.operations] == [
        [GateType.H], [GateType.X, GateType.H], [GateType.Y, GateType.H], [GateType.Z, GateType.H]
    ]  # fmt: skip
    two = canceller.decompose_noisy_gate(GateType.CNOT, 2)
    assert two.coefficients[0] == pytest.approx(14.99 / 14.84)
    assert two.sampling_overhead == pytest.approx(1 + 0.3 / 14.84)
    # Identity factors add no gate: the string (I, X) is an X on qubit 1 only.
    assert [(g.gate_type, g.targets) for g in two.operations[1].gates] == [
        (GateType.X, [1]), (GateType.CNOT, [0, 1])
    ]  # fmt: skip


def test_error_rates_at_the_limit(logs):
    at_limit = ProbabilisticErrorCanceller(noise_model={"single_qubit_error_rate": 0.75})
    with pytest.raises(ValueError, match="non-invertible"):
        at_limit.decompose_noisy_gate(GateType.H)
    past = ProbabilisticErrorCanceller(noise_model={"single_qubit_error_rate": 0.96}, max_overhead=5)
    decomposition = past.decompose_noisy_gate(GateType.H)
    assert decomposition.coefficients == pytest.approx([2.04 / -0.84] + [0.96 / 0.84] * 3)
    assert logs.messages(logging.WARNING) == [
        "Sampling overhead 5.86 exceeds max 5.0. Consider using ZNE or reducing error rate."
    ]


@pytest.mark.parametrize("key", ["single_qubit_error_rate", "two_qubit_error_rate"])
@pytest.mark.parametrize("rate", [-0.01, float("nan"), 1.0, 1.5, float("inf"), True, "0.1"])
def test_error_rates_outside_zero_to_one_are_refused(key, rate):
    with pytest.raises(ValueError, match=rf"'{key}' must be a number in \[0, 1\)"):
        ProbabilisticErrorCanceller(noise_model={key: rate})
    canceller = ProbabilisticErrorCanceller()
    canceller.noise_model[key] = rate
    calls = []
    circuit = circuit_of(2, ("H", [0]), ("CNOT", [0, 1]))
    with pytest.raises(ValueError, match=rf"'{key}' must be a number in \[0, 1\)"):
        canceller.mitigate(circuit, lambda c: calls.append(c) or 0.5)
    assert calls == []


def test_gates_wider_than_the_limit_are_refused_before_building():
    calls = []
    circuit = circuit_of(6, ("H", [0]), ("CCX", [0, 1, 2, 3, 4]))
    with pytest.raises(
        ValueError, match=r"gate 1 \(GateType.CCX\) acts on 5 qubits would need 1024 operations.* at most 4"
    ):
        ProbabilisticErrorCanceller().mitigate(circuit, lambda c: calls.append(c) or 0.5)
    assert calls == []
    with pytest.raises(ValueError, match=r"GateType.CSWAP on 5 qubits.* at most 4"):
        ProbabilisticErrorCanceller().decompose_noisy_gate(GateType.CSWAP, 5)
    assert len(ProbabilisticErrorCanceller().decompose_noisy_gate(GateType.CCX, 4).operations) == 256


def test_mean_is_within_statistical_error_of_the_exact_value():
    circuit = circuit_of(
        3,
        ("H", [0]),
        ("CNOT", [0, 2]),
        ("RY", [1], None, {"angle": 0.7}),
        ("MS", [2, 1], None, {"angle": 0.4}),
        ("RX", [2], None, {"angle": -0.3}),
        ("CZ", [1, 0]),
    )
    single, multi = 0.03, 0.08
    exact = expectation_executor(DepolarizingSimulator(0.0, 0.0), [0, 2])(circuit)
    noisy = expectation_executor(DepolarizingSimulator(single, multi, noiseless=PAULIS), [0, 2])
    canceller = ProbabilisticErrorCanceller(
        noise_model={"single_qubit_error_rate": single, "two_qubit_error_rate": multi},
        n_samples=20000,
        seed=4,
    )
    result = canceller.mitigate(circuit, noisy)
    error = np.sqrt(result.variance / result.n_samples_used)
    assert abs(result.mitigated_value - exact) < 4 * error
    assert abs(result.raw_value - exact) > 4 * error


def test_sampled_operations_act_on_the_gates_own_qubits():
    class AlwaysY(ProbabilisticErrorCanceller):
        def sample_from_decomposition(self, decomposition):
            return decomposition.operations[2], 1.0

    seen = []
    circuit = circuit_of(3, ("RX", [2], [0], {"angle": 0.5}, "rot"))
    AlwaysY(n_samples=1).mitigate(circuit, lambda c: seen.append(c) or 0.0)
    sample = seen[0]
    assert sample.n_qubits == 3
    y, rx = sample.gates
    assert (y.gate_type, y.targets, y.controls) == (GateType.Y, [2], None)
    assert (rx.gate_type, rx.targets, rx.controls, rx.name) == (GateType.RX, [2], [0], "rot")
    assert rx.parameters is circuit.gates[0].parameters
    assert seen[1] is circuit


def test_block_draws_follow_the_per_draw_stream():
    class PerDraw(ProbabilisticErrorCanceller):
        def sample_from_decomposition(self, decomposition):
            return super().sample_from_decomposition(decomposition)

    model = {"single_qubit_error_rate": 0.2, "two_qubit_error_rate": 0.3}
    circuit = circuit_of(2, ("H", [0]), ("CNOT", [0, 1]), ("RY", [1], None, {"angle": 0.2}))
    executor = expectation_executor(DepolarizingSimulator(0.0, 0.0), [1])
    block = ProbabilisticErrorCanceller(noise_model=model, n_samples=300, seed=9).mitigate(circuit, executor)
    per_draw = PerDraw(noise_model=model, n_samples=300, seed=9).mitigate(circuit, executor)
    assert block == per_draw
    again = ProbabilisticErrorCanceller(noise_model=model, n_samples=300, seed=9).mitigate(circuit, executor)
    assert again == block


def test_run_records_and_edge_cases(logs):
    calls = []
    empty = UnifiedCircuit(2)
    result = ProbabilisticErrorCanceller(n_samples=5, seed=1).mitigate(
        empty, lambda c: calls.append(c) or 0.5, {"n_gates": 0, "tag": "x"}
    )
    assert [len(c.gates) for c in calls] == [0] * 6 and calls[-1] is empty
    assert {c.n_qubits for c in calls} == {2}
    assert result == PECResult(
        0.5, 0.5, 1.0, 5, 0.0, {"n_gates": 0, "noise_model": result.metadata["noise_model"], "tag": "x"}
    )
    assert logs.messages(logging.INFO) == [
        "Total sampling overhead: 1.00x",
        "PEC: raw=0.5000, mitigated=0.5000, variance=0.000000",
    ]

    noiseless = ProbabilisticErrorCanceller(
        noise_model={"single_qubit_error_rate": 0.0}, n_samples=20, seed=2
    )
    weights = noiseless.mitigate(circuit_of(1, ("H", [0])), lambda c: len(c.gates))
    assert weights.mitigated_value == 1.0 and weights.variance == 0.0

    single = ProbabilisticErrorCanceller(n_samples=1).mitigate(circuit_of(1, ("H", [0])), lambda c: 0.3)
    assert single.variance == 0.0

    logs.clear()
    wide = circuit_of(2, *[("CNOT", [0, 1])] * 120)
    ProbabilisticErrorCanceller(n_samples=1).mitigate(wide, lambda c: 0.0)
    assert any(m.startswith("Circuit overhead ") for m in logs.messages(logging.WARNING))


def test_refusals():
    with pytest.raises(ValueError, match="n_samples must be at least 1"):
        ProbabilisticErrorCanceller(n_samples=0)
    canceller = ProbabilisticErrorCanceller()
    canceller.n_samples = -3
    with pytest.raises(ValueError, match="n_samples must be at least 1"):
        canceller.mitigate(UnifiedCircuit(1), lambda c: 0.0)
    calls = []
    missing = ProbabilisticErrorCanceller(noise_model={"single_qubit_error_rate": 0.01})
    with pytest.raises(KeyError, match="two_qubit_error_rate"):
        missing.mitigate(circuit_of(2, ("H", [0]), ("CNOT", [0, 1])), lambda c: calls.append(c) or 0.0)
    assert calls == []
    for kwargs, name in [
        ({"noise_model": []}, "noise_model"),
        ({"n_samples": "5"}, "n_samples"),
        ({"seed": "1"}, "seed"),
    ]:
        with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type"):
            ProbabilisticErrorCanceller(**kwargs)
    with pytest.raises(TypeError):
        ProbabilisticErrorCanceller(max_overhead="high")
    with pytest.raises(TypeError, match=r"Argument 'metadata' has incorrect type"):
        ProbabilisticErrorCanceller().mitigate(UnifiedCircuit(1), lambda c: 0.0, metadata=[])
    assert ProbabilisticErrorCanceller(noise_model={}).noise_model["two_qubit_error_rate"] == 0.01
    with pytest.raises(ValueError, match="Circuit must have at least 1 qubit"):
        ProbabilisticErrorCanceller().decompose_noisy_gate(GateType.H, 0)


def test_adaptive_stops_at_the_target_precision(logs):
    pec = AdaptivePEC(seed=1)
    result = pec.mitigate(UnifiedCircuit(1), lambda c: 0.25)
    assert result.n_samples_used == 100 and pec.n_samples == 100
    assert "Target precision reached with 100 samples" in logs.messages(logging.INFO)


def test_adaptive_doubles_up_to_the_maximum():
    calls = []

    def spread(circuit):
        calls.append(circuit)
        return 10.0 if len(calls) % 2 else -10.0

    pec = AdaptivePEC(seed=1)
    result = pec.mitigate(circuit_of(1, ("H", [0])), spread)
    assert result.n_samples_used == 10000 and pec.n_samples == 3600 and len(calls) == 10008
    assert result.variance > 90

    factory = create_pec_mitigator(adaptive=True, n_samples=1000, seed=2)
    sizes = []
    original = ProbabilisticErrorCanceller.mitigate_circuit

    def recording(self, circuit, executor):
        sizes.append(self.n_samples)
        return original(self, circuit, executor)

    ProbabilisticErrorCanceller.mitigate_circuit = recording
    try:
        factory.mitigate(UnifiedCircuit(1), spread)
        small = create_pec_mitigator(adaptive=True, n_samples=50)
        sizes_before = len(sizes)
        small.mitigate(UnifiedCircuit(1), spread)
    finally:
        ProbabilisticErrorCanceller.mitigate_circuit = original
    assert sizes[:sizes_before] == [100, 100, 200, 400, 200]
    assert sizes[sizes_before:] == [50] and (small.max_samples, small.n_samples) == (50, 50)


def test_adaptive_construction():
    assert type(create_pec_mitigator()) is ProbabilisticErrorCanceller
    pec = AdaptivePEC(initial_samples=20.7, max_samples=30, target_precision=1)
    assert (pec.n_samples, pec.max_samples, pec.target_precision) == (20, 30, 1.0)
    for kwargs in ({"initial_samples": 0}, {"max_samples": -1}):
        with pytest.raises(ValueError, match="must be at least 1"):
            AdaptivePEC(**kwargs)


def _sign_variance(canceller, circuit, value):
    """Exact variance of the signed estimate when every sampled circuit returns ``value``: the
    sign of each gate's draw is independent, with mean sum(c) / sum(|c|)."""
    overhead, mean_sign = 1.0, 1.0
    for gate in circuit.gates:
        c = np.array(canceller.decompose_noisy_gate(gate.gate_type, len(gate.targets)).coefficients)
        overhead *= np.abs(c).sum()
        mean_sign *= c.sum() / np.abs(c).sum()
    return (overhead * value) ** 2 * (1 - mean_sign**2)


def _gaussian_stand_in(circuit, sigma, seed):
    rng = np.random.default_rng(seed)
    return lambda c: 0.0 if c is circuit else 0.8 + sigma * rng.standard_normal()


@pytest.mark.parametrize("stand_in", ["gaussian", "signs"])
def test_adaptive_stops_only_when_the_standard_error_meets_the_target(stand_in):
    if stand_in == "gaussian":  # 101 samples needed: just past the first batch of 100
        target, circuit = 0.05, UnifiedCircuit(1)
        variance = 101 * target**2
    else:  # an exact executor: all the spread comes from the signs of the draws
        target, circuit = 0.01, circuit_of(2, ("CNOT", [0, 1]), ("H", [0]))
        variance = _sign_variance(ProbabilisticErrorCanceller(), circuit, 0.8)
    used = []
    for seed in range(200):
        pec = AdaptivePEC(target_precision=target, seed=seed)
        if stand_in == "gaussian":
            executor = _gaussian_stand_in(circuit, np.sqrt(variance), seed)
        else:
            executor = lambda c: 0.8  # noqa: E731
        used.append(pec.mitigate(circuit, executor).n_samples_used)
    met = sum(np.sqrt(variance / n) <= target for n in used)
    assert met >= 190
    # It does stop: not by running to the maximum.
    assert np.median(used) <= 4 * variance / target**2


def test_adaptive_needs_samples_before_the_stopping_test():
    circuit = UnifiedCircuit(1)
    pec = AdaptivePEC(initial_samples=1, target_precision=0.05, seed=3)
    result = pec.mitigate(circuit, _gaussian_stand_in(circuit, 0.2, 3))
    assert result.n_samples_used >= 30 and result.variance > 0
    assert np.sqrt(result.variance / result.n_samples_used) <= 0.05


def test_adaptive_variance_is_the_unbiased_variance_of_all_samples():
    circuit = UnifiedCircuit(1)
    values = iter(range(1, 9))
    pec = AdaptivePEC(initial_samples=4, max_samples=8, target_precision=1e-9, seed=0)
    result = pec.mitigate(circuit, lambda c: 0.0 if c is circuit else float(next(values)))
    assert result.n_samples_used == 8
    assert result.mitigated_value == pytest.approx(4.5)
    assert result.variance == pytest.approx(np.var(np.arange(1, 9), ddof=1))
