import logging
import math
import re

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


@pytest.mark.parametrize(
    "method, factors",
    [
        ("richardson", [1.0, 1.0]),
        ("richardson", [1.0, 2.0, 2.0]),
        ("linear", [2.0, 2.0]),
        ("polynomial", [1.0, 2.0, 1.0]),
        ("exponential", [3.0]),
    ],
)
def test_factors_too_few_distinct_for_the_fit_are_refused(method, factors):
    # A repeated factor divides by zero in the Richardson table; no line or curve runs through
    # fewer distinct points than its coefficients.
    zne = ZeroNoiseExtrapolator(extrapolation_method=method)
    with pytest.raises(ValueError, match=rf"noise factors {re.escape(str(factors))} .*distinct"):
        zne.extrapolate(factors, [0.5] * len(factors))


def test_extrapolate_refusals():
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
    result, scale = zne._fold(mixed, 5.0)
    # The S gate cannot fold, and the CNOT, of another width, does not carry its noise: the one-qubit
    # class stays at 1, the two-qubit one reaches 5, and the scale is their mean over the gates.
    assert [g.gate_type for g in result.gates] == [GateType.S] + [GateType.CNOT] * 5 and scale == 3.0
    assert logs.messages(logging.DEBUG) == ["Cannot fold gate GateType.S, skipping"]
    assert logs.messages(logging.WARNING) == [
        "No gate acting on 1 qubit(s) can fold: they stay at noise scale 1"
    ]
    assert len(mixed.gates) == 2
    assert zne.amplify_noise(UnifiedCircuit(3), 3.0).gates == []


def _width(gate):
    return len(set(gate.targets) | set(gate.controls or []))


def common_step(circuit):
    """Spacing of the scales every width class reaches: 2 / gcd of the class sizes."""
    widths = [_width(g) for g in circuit.gates]
    return 2 / math.gcd(*(widths.count(w) for w in set(widths)))


FOLDABLE = circuit_of(
    3,
    ("H", 0), ("RX", 1, {"angle": 0.3}), ("CNOT", [0, 1]), ("S", 2), ("RZ", 2, {"angle": -1.1}),
    ("CZ", [1, 2]), ("RY", 0, {"angle": 0.8}), ("SWAP", [0, 2]), ("T", 1), ("Y", 1),
)  # fmt: skip


@pytest.mark.parametrize("factor", [1.0, 1.1, 1.5, 2.0, 2.35, 3.0, 3.7, 5.0, 6.2])
def test_folding_keeps_the_unitary_and_reaches_the_nearest_scale(factor):
    folded = ZeroNoiseExtrapolator().amplify_noise(FOLDABLE, factor)
    assert np.allclose(Operator(to_qiskit(folded)).data, Operator(to_qiskit(FOLDABLE)).data, atol=1e-10)
    # Each fold adds two gates; the scale is the gate count relative to the input's, on the lattice
    # of scales every width class reaches (7 one-qubit and 3 two-qubit gates: the odd scales).
    m = len(FOLDABLE.gates)
    assert (len(folded.gates) - m) % 2 == 0
    assert abs(len(folded.gates) / m - factor) <= common_step(FOLDABLE) / 2 + 1e-12 or len(folded.gates) == m


def test_folding_errors():
    zne = ZeroNoiseExtrapolator()
    for bad in (float("nan"), float("inf"), 0.5):
        with pytest.raises(
            ValueError, match="Argument 'noise_factor' must be a finite number of at least 1.0"
        ):
            zne.amplify_noise(circuit_of(1, ("H", 0)), bad)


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
    # Two one-qubit gates and one CNOT reach the odd scales together (2 and 4 round up).
    assert [len(c.gates) for c in seen] == [3, 9, 9, 15, 15]
    assert result.reached_scales == pytest.approx([1.0, 3.0, 3.0, 5.0, 5.0])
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


def _aer_executor(observable, one_qubit_error=0.01, two_qubit_error=0.04):
    """<observable> from Aer's exact density matrix under depolarizing noise after every gate."""
    noise = NoiseModel()
    noise.add_all_qubit_quantum_error(
        depolarizing_error(one_qubit_error, 1), ["h", "x", "y", "z", "rx", "ry", "rz"]
    )
    noise.add_all_qubit_quantum_error(depolarizing_error(two_qubit_error, 2), ["cx", "cz", "swap"])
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
    step = common_step(circuit)
    assert all(abs(s - f) <= step / 2 + 1e-12 for s, f in zip(result.reached_scales, factors, strict=True))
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
    # A method member is a str subclass: taken as its text.
    assert create_zne_mitigator(method=ExtrapolationMethod.POLYNOMIAL).extrapolation_method is (
        ExtrapolationMethod.POLYNOMIAL
    )
    for kwargs, name in [
        ({"polynomial_degree": "3"}, "polynomial_degree"),
        ({"noise_factors": (1.0,)}, "noise_factors"),
        ({"method": 1}, "method"),
    ]:
        with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type"):
            create_zne_mitigator(**kwargs)
    with pytest.raises(ValueError, match="All noise factors must be >= 1.0"):
        create_zne_mitigator(noise_factors=[0.5])


WIDTH_CLASSES = [
    circuit_of(2, ("H", 0), ("RY", 1, {"angle": 0.3}), ("RX", 0, {"angle": 0.2}), ("CNOT", [0, 1]),
               ("RZ", 1, {"angle": 0.5}), ("RY", 0, {"angle": 0.1}), ("H", 1)),
    circuit_of(3, ("H", 0), ("CNOT", [0, 1]), ("RY", 2, {"angle": 0.4}), ("RX", 1, {"angle": 0.3}),
               ("CNOT", [1, 2]), ("RZ", 0, {"angle": 0.2}), ("RY", 1, {"angle": 0.1}), ("H", 2), ("X", 0)),
    circuit_of(2, ("H", 0), ("CZ", [0, 1]), ("RX", 1, {"angle": 0.3}), ("CNOT", [1, 0]), ("Y", 0), ("Z", 1)),
    FOLDABLE,
]  # fmt: skip


@pytest.mark.parametrize("circuit", WIDTH_CLASSES)
@pytest.mark.parametrize("factor", [1.5, 2.0, 2.5, 3.0, 4.0, 5.0])
def test_every_gate_width_reaches_the_reported_scale(circuit, factor):
    folded, scale = ZeroNoiseExtrapolator()._fold(circuit, factor)
    assert ZeroNoiseExtrapolator().amplify_noise(circuit, factor).gates == folded.gates
    for width in {_width(g) for g in circuit.gates}:
        before = [g for g in circuit.gates if _width(g) == width]
        after = [g for g in folded.gates if _width(g) == width]
        foldable = [g for g in before if g.gate_type not in (GateType.S, GateType.T)]
        if foldable:  # S and T have no fold: the class's other gates carry their share
            assert len(after) / len(before) == pytest.approx(scale, abs=1e-12)
    # The common scale nearest the factor, reached by every class at once.
    assert abs(scale - factor) <= common_step(circuit) / 2 + 1e-12 or scale == 1.0


def _two_qubit_noise_executor(observable):
    # Weak noise, so the error grows linearly with the scale; two-qubit gates carry 25 times more.
    return _aer_executor(observable, 0.0002, 0.005)


@pytest.mark.parametrize(("circuit", "observable"), [(WIDTH_CLASSES[0], "ZZ"), (WIDTH_CLASSES[1], "ZZZ")])
def test_added_noise_follows_the_reported_scale_when_two_qubit_gates_carry_it(circuit, observable):
    # To first order the error grows with the noise scale: error(s) / error(1) = s.
    run = _two_qubit_noise_executor(observable)
    ideal = float(np.real(Statevector(to_qiskit(circuit)).expectation_value(SparsePauliOp(observable))))
    base = ideal - run(circuit)
    zne = ZeroNoiseExtrapolator()
    for factor in (2.0, 2.5, 4.0):
        folded, scale = zne._fold(circuit, factor)
        assert (ideal - run(folded)) / base == pytest.approx(scale, rel=0.05)


def test_factors_whose_folded_circuit_is_too_large_are_refused():
    circuit = circuit_of(2, ("H", 0), ("CNOT", [0, 1]))
    zne = ZeroNoiseExtrapolator([1.0, 3.0, 1e9])
    calls = []
    with pytest.raises(ValueError, match=r"noise factor 1000000000\.0 .*gates"):
        zne.mitigate(circuit, lambda c: calls.append(c) or 0.5)
    assert calls == []
    with pytest.raises(ValueError, match=r"noise factor 1000000000\.0"):
        zne.amplify_noise(circuit, 1e9)
    assert len(zne.amplify_noise(circuit, 1001.0).gates) == 2002


@pytest.mark.filterwarnings("ignore:Covariance of the parameters could not be estimated")
@pytest.mark.parametrize(
    "method", [ExtrapolationMethod.EXPONENTIAL, ExtrapolationMethod.POLYNOMIAL, "richardson"]
)
@pytest.mark.parametrize(
    "x, y",
    [
        ([1.0, 1.2, 1.4], [0.62, 0.5, 0.46]),  # a close-factor curve whose fits shoot past 1
        ([1.0, 1.2, 1.4, 1.6], [0.9, 0.6, 0.55, 0.54]),
        ([1.0, 2.0, 3.0], [-0.5, 0.3, 0.35]),
    ],
)
def test_fits_leaving_the_range_of_pauli_expectations_fall_back_to_linear(logs, method, x, y):
    zne = ZeroNoiseExtrapolator(extrapolation_method=method)
    with np.errstate(all="ignore"):
        value, quality = zne.extrapolate(x, y)
    linear = ZeroNoiseExtrapolator().extrapolate(x, y)
    raw_value = getattr(zne, f"_{getattr(method, 'value', method)}_extrapolation")(np.array(x), np.array(y))[
        0
    ]
    if math.isfinite(raw_value) and -1.0 <= raw_value <= 1.0:
        assert (value, quality) == (raw_value, pytest.approx(quality))
        return
    assert (value, quality) == pytest.approx(linear)
    [warning] = [m for m in logs.messages(logging.WARNING) if "[-1, 1]" in m]
    assert "falling back to the linear fit" in warning


def test_values_outside_the_pauli_range_keep_their_fit():
    zne = ZeroNoiseExtrapolator(extrapolation_method=ExtrapolationMethod.POLYNOMIAL)
    assert zne.extrapolate([1.0, 2.0, 3.0], [1.0, 4.0, 9.0]) == pytest.approx((0.0, 1.0))
    assert zne.extrapolate([1.0, 2.0, 3.0], [3.0, 1.5, 1.2])[0] == pytest.approx(
        np.polyval(np.polyfit([1, 2, 3], [3.0, 1.5, 1.2], 2), 0)
    )


@pytest.mark.parametrize("bad", [float("nan"), float("inf")])
def test_non_finite_measured_values_are_refused(bad):
    zne = ZeroNoiseExtrapolator()
    with pytest.raises(ValueError, match=r"measured value .* at noise factor 2\.0 is not finite"):
        zne.extrapolate([1.0, 2.0, 3.0], [0.5, bad, 0.3])
    with pytest.raises(ValueError, match="not finite"):
        zne.mitigate(circuit_of(1, ("H", 0)), lambda c: bad if len(c.gates) > 1 else 0.5)


SETTINGS = [
    (lambda v: ZeroNoiseExtrapolator([1.0, v]), "noise factor|All noise factors"),
    (lambda v: ZeroNoiseExtrapolator(polynomial_degree=v), "polynomial_degree"),
    (lambda v: create_zne_mitigator(polynomial_degree=v), "polynomial_degree"),
    (lambda v: ZeroNoiseExtrapolator().amplify_noise(circuit_of(1, ("H", 0)), v), "noise_factor"),
]


@pytest.mark.parametrize(("call", "name"), SETTINGS)
@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf"), 0, -1])
def test_every_numeric_setting_refuses_values_without_meaning(call, name, value):
    with pytest.raises(ValueError, match=name):
        call(value)


def _alternating(n_pairs):
    circuit = UnifiedCircuit(2)
    for i, angle in enumerate(np.linspace(0.2, 1.7, n_pairs)):
        circuit.add_gate("RY", [i % 2], parameters={"angle": float(angle)})
        circuit.add_gate("CNOT", [i % 2, 1 - i % 2])
    return circuit


def test_close_factors_run_at_their_scales_or_are_refused():
    # Ten one-qubit and ten two-qubit gates reach every multiple of 0.2 in both classes.
    circuit = _alternating(10)
    run = _two_qubit_noise_executor("IZ")
    exact = float(np.real(Statevector(to_qiskit(circuit)).expectation_value(SparsePauliOp("IZ"))))
    zne = ZeroNoiseExtrapolator([1, 1.2, 1.4], extrapolation_method=ExtrapolationMethod.POLYNOMIAL)
    result = zne.mitigate(circuit, run)
    assert result.reached_scales == pytest.approx([1.0, 1.2, 1.4])
    assert abs(result.mitigated_value - exact) < 0.1 * abs(result.raw_values[0] - exact)
    # One CNOT among six one-qubit gates: only the odd scales are common to both classes.
    with pytest.raises(ValueError, match=r"\[1, 1\.2, 1\.4\] reach the noise scales \[1\.0, 1\.0, 1\.0\]"):
        zne.mitigate(WIDTH_CLASSES[0], run)
