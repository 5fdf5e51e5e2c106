import logging
import math

import numpy as np
import pytest
from qiskit.quantum_info import Operator, SparsePauliOp, Statevector
from qiskit_aer import AerSimulator
from qiskit_aer.noise import NoiseModel, depolarizing_error

from orvessa.core import GateType, UnifiedCircuit
from orvessa.core.unified_circuit import Parameter
from orvessa.mitigation.zero_noise_extrapolation import (
    ExtrapolationMethod,
    ZeroNoiseExtrapolator,
    ZNEResult,
    create_zne_mitigator,
)
from support.noisy import DepolarizingSimulator, expectation_executor
from support.qiskit_circuits import to_qiskit

MODULE = "orvessa.mitigation.zero_noise_extrapolation"


def circuit_of(n, *gates):
    circuit = UnifiedCircuit(n)
    for kind, targets, *params in gates:
        circuit.add_gate(kind, targets, parameters=params[0] if params else None)
    return circuit


@pytest.mark.parametrize(
    "factors, expected, warned",
    [
        (None, [1.0, 2.0, 3.0], False),
        ([], [1.0, 2.0, 3.0], False),
        ([3.0, 2.0], [1.0, 2.0, 3.0], True),
        ([2, 1, 2, 3], [1, 2, 3], False),
    ],
)
def test_constructor_settles_the_factor_list(logs, factors, expected, warned):
    given = None if factors is None else list(factors)
    zne = ZeroNoiseExtrapolator(given)
    assert zne.noise_factors == expected
    assert [type(f) for f in zne.noise_factors] == [type(f) for f in expected]
    assert zne.extrapolation_method is ExtrapolationMethod.LINEAR and zne.polynomial_degree == 2
    assert logs.messages() == (["Adding baseline noise factor 1.0"] if warned else [])
    if given is not None:
        assert given == factors and zne.noise_factors is not given


@pytest.mark.parametrize("factors", [[1.0, 0.5], [1.0, float("nan")]])
def test_constructor_refuses_factors_below_one(logs, factors):
    with pytest.raises(ValueError, match=r"All noise factors must be >= 1.0"):
        ZeroNoiseExtrapolator(factors)
    assert logs.messages() == []


@pytest.mark.parametrize(
    "kwargs, name",
    [({"noise_factors": (1.0, 2.0)}, "noise_factors"), ({"polynomial_degree": "2"}, "polynomial_degree")],
)
def test_constructor_argument_kinds(kwargs, name):
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type"):
        ZeroNoiseExtrapolator(**kwargs)
    assert ZeroNoiseExtrapolator(polynomial_degree=2.9).polynomial_degree == 2


@pytest.mark.parametrize(
    "method, x, y, value, quality",
    [
        (ExtrapolationMethod.LINEAR, [1.0, 2.0, 3.0], [0.75, 0.5, 0.25], 1.0, 1.0),
        (ExtrapolationMethod.RICHARDSON, [1.0, 2.0, 3.0], [0.75, 0.5, 0.25], 1.0, 1.0),
        (ExtrapolationMethod.LINEAR, [1.0, 2.0, 3.0], [0.5, 0.5, 0.5], 0.5, 0.0),
        (ExtrapolationMethod.POLYNOMIAL, [1.0, 2.0, 3.0], [1.0, 4.0, 9.0], 0.0, 1.0),
        (ExtrapolationMethod.RICHARDSON, [1.0], [0.3], 0.3, 1.0),
        (ExtrapolationMethod.RICHARDSON, [1.0, 2.0], [0.75, 0.5], 1.0, 0.8),
        (ExtrapolationMethod.RICHARDSON, [1.0, 2.0, 3.0], [0.5, 0.5, 0.5], 0.5, 1.0),
        ("richardson", [1.0, 2.0], [0.75, 0.5], 1.0, 0.8),
    ],
)
def test_fits(method, x, y, value, quality):
    got = ZeroNoiseExtrapolator(extrapolation_method=method).extrapolate(x, y)
    assert got == pytest.approx((value, quality), abs=1e-9)
    assert all(type(v) is float for v in got)


def test_exponential_fit_recovers_its_model_and_falls_back_to_linear(logs):
    zne = ZeroNoiseExtrapolator(extrapolation_method=ExtrapolationMethod.EXPONENTIAL)
    x = [1.0, 2.0, 3.0, 5.0]
    y = [0.5 * math.exp(-0.5 * v) + 0.25 for v in x]
    value, quality = zne.extrapolate(x, y)
    assert value == pytest.approx(0.75, abs=1e-6) and quality == pytest.approx(1.0, abs=1e-9)
    assert zne.extrapolate([1.0, 3.0], [0.75, 0.25]) == pytest.approx((1.0, 1.0))
    [warning] = logs.messages(logging.WARNING)
    assert warning.startswith("Exponential fit failed: ") and warning.endswith(", falling back to linear")


def test_extrapolate_refusals():
    with pytest.warns(RuntimeWarning):
        repeated = ZeroNoiseExtrapolator(extrapolation_method="richardson").extrapolate(
            [1.0, 1.0], [0.5, 0.4]
        )
    assert not math.isfinite(repeated[0])
    with pytest.raises(ValueError, match=r"^Unknown extrapolation method: LINEAR$"):
        ZeroNoiseExtrapolator(extrapolation_method="LINEAR").extrapolate([1.0], [1.0])
    with pytest.raises(
        TypeError, match=r"Argument 'measured_values' has incorrect type \(expected list, got ndarray\)"
    ):
        ZeroNoiseExtrapolator().extrapolate([1.0], np.array([1.0]))


def test_folding_shares_gates_and_inverts_rotations(logs):
    zne = ZeroNoiseExtrapolator()
    h = circuit_of(1, ("H", 0))
    assert zne.amplify_noise(h, 1) is h and zne.amplify_noise(h, 1.2) is h
    assert logs.messages() == ["Noise factor 1.2 too small, using factor 1.0"]
    # One gate reaches the odd scales only: 2 rounds up to 3, 4 to 5.
    assert [len(zne.amplify_noise(h, f).gates) for f in (2, 3.0, 4.0)] == [3, 3, 5]
    assert all(g is h.gates[0] for g in zne.amplify_noise(h, 4.0).gates)

    rz = circuit_of(1, ("RZ", 0, {"angle": 0.3, "extra": 1}))
    rz.add_gate("RZ", 0, name="bare")
    folded = zne.amplify_noise(rz, 5.0).gates
    assert [g.parameters["angle"] for g in folded[:5]] == [0.3, -0.3, 0.3, -0.3, 0.3]
    assert folded[1].parameters == {"angle": -0.3} and folded[1].name is None
    assert folded[6].parameters is None and len(folded) == 10

    logs.clear()
    mixed = circuit_of(2, ("S", 0), ("CNOT", [0, 1]))
    result = zne.amplify_noise(mixed, 5.0)
    # The S gate cannot fold, so the CNOT carries the noise of both: 1 + 2 * 4 / 2 = 5.
    assert [g.gate_type for g in result.gates] == [GateType.S] + [GateType.CNOT] * 9
    assert logs.messages(logging.DEBUG) == ["Cannot fold gate GateType.S, skipping"]
    assert len(mixed.gates) == 2
    assert zne.amplify_noise(UnifiedCircuit(3), 3.0).gates == []


FOLDABLE = circuit_of(
    3,
    ("H", 0), ("RX", 1, {"angle": 0.3}), ("CNOT", [0, 1]), ("S", 2), ("RZ", 2, {"angle": -1.1}),
    ("CZ", [1, 2]), ("RY", 0, {"angle": 0.8}), ("SWAP", [0, 2]), ("T", 1), ("Y", 1),
)  # fmt: skip


@pytest.mark.parametrize("factor", [1.0, 1.1, 1.5, 2.0, 2.35, 3.0, 3.7, 5.0, 6.2])
def test_folding_keeps_the_unitary_and_reaches_the_nearest_scale(factor):
    folded = ZeroNoiseExtrapolator().amplify_noise(FOLDABLE, factor)
    assert np.allclose(Operator(to_qiskit(folded)).data, Operator(to_qiskit(FOLDABLE)).data, atol=1e-10)
    # Each fold adds two gates; the scale is the gate count relative to the input's.
    m = len(FOLDABLE.gates)
    assert (len(folded.gates) - m) % 2 == 0
    assert abs(len(folded.gates) / m - factor) <= 1 / m + 1e-12


def test_folding_errors():
    zne = ZeroNoiseExtrapolator()
    with pytest.raises(ValueError):
        zne.amplify_noise(circuit_of(1, ("H", 0)), float("nan"))
    with pytest.raises(OverflowError):
        zne.amplify_noise(circuit_of(1, ("H", 0)), float("inf"))


def _bound_matrix(circuit):
    """Operator of a circuit whose angles are numbers or bound ``Parameter`` records."""
    plain = UnifiedCircuit(circuit.n_qubits)
    for gate in circuit.gates:
        parameters = gate.parameters
        if parameters is not None:
            parameters = {k: v.value if isinstance(v, Parameter) else v for k, v in parameters.items()}
        plain.add_gate(gate.gate_type, gate.targets, gate.controls, parameters)
    return Operator(to_qiskit(plain)).data


@pytest.mark.parametrize("factor", [2.0, 3.0, 4.5])
def test_folded_circuit_binds_by_name_like_its_input(factor):
    circuit = circuit_of(
        2,
        ("RX", 0, {"angle": "theta"}),
        ("CNOT", [0, 1]),
        ("RY", 1, {"angle": "phi"}),
        ("RZ", 0, {"angle": "theta"}),
    )
    folded = ZeroNoiseExtrapolator().amplify_noise(circuit, factor)
    assert folded.get_parameter_names() == ["theta", "phi"]
    values = {"theta": 0.7, "phi": -0.4}
    bound = folded.bind_parameters(values)
    assert np.allclose(_bound_matrix(bound), _bound_matrix(circuit.bind_parameters(values)), atol=1e-10)
    assert circuit.parameters["theta"].value is None  # binding a fold leaves the input symbolic


def test_mitigate_runs_once_per_factor_and_fits_on_reached_scales(logs):
    circuit = circuit_of(2, ("H", 0), ("CNOT", [0, 1]), ("RY", 1, {"angle": 0.4}))
    seen = []

    def executor(c):  # linear in the scale folding reaches (3 gates per unit scale)
        seen.append(c)
        return 0.9 - 0.1 * len(c.gates) / 3

    zne = ZeroNoiseExtrapolator([1.0, 2.0, 3.0, 4.0, 5.0])
    result = zne.mitigate(circuit, executor, {"run": 7})
    assert seen[0] is circuit and all(c is not circuit for c in seen[1:])
    assert [len(c.gates) for c in seen] == [3, 7, 9, 13, 15]
    assert result.reached_scales == pytest.approx([1.0, 7 / 3, 3.0, 13 / 3, 5.0])
    assert result.mitigated_value == pytest.approx(0.9, abs=1e-12)
    assert result.fit_quality == pytest.approx(1.0)
    assert result.raw_values == [pytest.approx(0.9 - 0.1 * s) for s in result.reached_scales]
    assert result.noise_factors is zne.noise_factors and result.metadata == {"run": 7}
    assert result.extrapolation_method == "linear" and isinstance(result, ZNEResult)
    assert logs.messages(logging.INFO) == ["ZNE: raw=0.8000, mitigated=0.9000, improvement=0.1000"]
    assert len(logs.messages(logging.DEBUG)) == 5


def test_degree_two_fit_of_linear_data_is_exact_on_the_default_factors():
    circuit = circuit_of(2, ("H", 0), ("CNOT", [0, 1]), ("RY", 1, {"angle": 0.4}), ("CZ", [0, 1]))
    zne = ZeroNoiseExtrapolator(extrapolation_method=ExtrapolationMethod.POLYNOMIAL)
    result = zne.mitigate(circuit, lambda c: 0.9 - 0.07 * len(c.gates) / 4)
    assert result.reached_scales == [1.0, 2.0, 3.0]
    assert result.mitigated_value == pytest.approx(0.9, abs=1e-9)


@pytest.mark.parametrize(
    "gates, method, factors, scales",
    [
        ([("H", 0)], ExtrapolationMethod.POLYNOMIAL, [1.0, 2.0, 3.0], [1.0, 3.0, 3.0]),
        ([("S", 0), ("T", 0)], ExtrapolationMethod.LINEAR, [1.0, 3.0], [1.0, 1.0]),
        ([("S", 0)], ExtrapolationMethod.EXPONENTIAL, [1.0, 5.0], [1.0, 1.0]),
        ([("T", 0)], ExtrapolationMethod.RICHARDSON, [1.0, 2.0], [1.0, 1.0]),
    ],
)
def test_too_few_reached_scales_for_the_fit_is_refused(gates, method, factors, scales):
    calls = []
    zne = ZeroNoiseExtrapolator(factors, extrapolation_method=method)
    with pytest.raises(ValueError) as raised:
        zne.mitigate(circuit_of(1, *gates), lambda c: calls.append(c) or 0.5)
    message = str(raised.value)
    assert str(factors) in message and str(scales) in message and method.value in message
    assert calls == []


def _aer_executor(observable):
    """<observable> from Aer's exact density matrix under depolarizing noise after every gate."""
    noise = NoiseModel()
    noise.add_all_qubit_quantum_error(depolarizing_error(0.01, 1), ["h", "x", "y", "z", "rx", "ry", "rz"])
    noise.add_all_qubit_quantum_error(depolarizing_error(0.04, 2), ["cx", "cz", "swap"])
    simulator = AerSimulator(method="density_matrix", noise_model=noise)
    operator = SparsePauliOp(observable)

    def run(circuit):
        qc = to_qiskit(circuit)
        qc.save_density_matrix()
        rho = simulator.run(qc).result().data()["density_matrix"]
        return float(np.real(rho.expectation_value(operator)))

    return run


AER_CIRCUITS = [
    (circuit_of(2, ("H", 0), ("CNOT", [0, 1]), ("RY", 1, {"angle": 0.4})), "ZZ"),
    (circuit_of(2, ("RX", 0, {"angle": 0.3}), ("RY", 1, {"angle": 1.1}), ("CZ", [0, 1]), ("H", 1), ("CNOT", [1, 0])), "IZ"),
    (circuit_of(3, ("H", 0), ("CNOT", [0, 1]), ("CNOT", [1, 2]), ("RZ", 2, {"angle": 0.5}), ("RX", 0, {"angle": 0.2})), "ZZI"),
    (circuit_of(1, ("RY", 0, {"angle": 0.7}), ("RX", 0, {"angle": 0.4}), ("Y", 0)), "Z"),
]  # fmt: skip


@pytest.mark.parametrize("factors", [[1, 2], [1, 2, 3], [1, 3, 5]])
@pytest.mark.parametrize("circuit, observable", AER_CIRCUITS)
def test_linear_mitigation_beats_the_raw_value_on_aer(circuit, observable, factors):
    exact = float(np.real(Statevector(to_qiskit(circuit)).expectation_value(SparsePauliOp(observable))))
    result = ZeroNoiseExtrapolator(list(factors)).mitigate(circuit, _aer_executor(observable))
    assert abs(result.mitigated_value - exact) < abs(result.raw_values[0] - exact)
    d = len(circuit.gates)
    assert all(abs(s - f) <= 1 / d + 1e-12 for s, f in zip(result.reached_scales, factors, strict=True))
    assert result.noise_factors == factors


@pytest.mark.filterwarnings("ignore:Covariance of the parameters could not be estimated")
@pytest.mark.parametrize("method", list(ExtrapolationMethod))
def test_mitigate_moves_a_noisy_value_toward_the_exact_one(method):
    circuit = circuit_of(
        2, ("H", 0), ("CNOT", [0, 1]), ("RY", 1, {"angle": 0.4}), ("RX", 0, {"angle": 0.3}), ("CZ", [0, 1])
    )
    exact = expectation_executor(DepolarizingSimulator(0.0, 0.0), [0, 1])(circuit)
    noisy = expectation_executor(DepolarizingSimulator(0.005, 0.02), [0, 1])
    zne = ZeroNoiseExtrapolator([1.0, 3.0, 5.0], extrapolation_method=method)
    result = zne.mitigate(circuit, noisy)
    assert abs(result.mitigated_value - exact) < 0.5 * abs(result.raw_values[0] - exact)


def test_mitigate_edge_cases():
    circuit = circuit_of(1, ("H", 0))
    assert ZeroNoiseExtrapolator().mitigate(circuit, lambda c: 1, {}).metadata == {}
    assert ZeroNoiseExtrapolator().mitigate(circuit, lambda c: 1).raw_values == [1, 1, 1]
    calls = []

    def failing(c):
        calls.append(c)
        raise RuntimeError("backend down")

    with pytest.raises(RuntimeError, match="backend down"):
        ZeroNoiseExtrapolator().mitigate(circuit, failing)
    assert len(calls) == 1
    with pytest.raises(
        TypeError, match=r"Argument 'metadata' has incorrect type \(expected dict, got list\)"
    ):
        ZeroNoiseExtrapolator().mitigate(circuit, lambda c: 1, [])
    with pytest.raises(AttributeError):
        ZeroNoiseExtrapolator(extrapolation_method="linear").mitigate(circuit, lambda c: 1)


def test_factory(logs):
    chosen = create_zne_mitigator(method="richardson", polynomial_degree=3.7)
    assert chosen.extrapolation_method is ExtrapolationMethod.RICHARDSON and chosen.polynomial_degree == 3
    assert logs.messages() == []
    fallback = create_zne_mitigator(method="Exponential")
    assert fallback.extrapolation_method is ExtrapolationMethod.LINEAR
    assert logs.messages() == ["Unknown method 'Exponential', using 'linear'"]
    for kwargs, name in [
        ({"polynomial_degree": "3"}, "polynomial_degree"),
        ({"noise_factors": (1.0,)}, "noise_factors"),
        ({"method": ExtrapolationMethod.LINEAR}, "method"),
    ]:
        with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type"):
            create_zne_mitigator(**kwargs)
    with pytest.raises(ValueError, match="All noise factors must be >= 1.0"):
        create_zne_mitigator(noise_factors=[0.5])
