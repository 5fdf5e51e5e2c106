import logging

import numpy as np
import pytest

from orvessa.core import GateType
from orvessa.mitigation.measurement_error_mitigation import (
    CalibrationData,
    MeasurementErrorMitigator,
    create_measurement_mitigator,
)
from support.noisy import counts_of, readout_executor

MODULE = "orvessa.mitigation.measurement_error_mitigation"


def qubit_confusion(p0_given0, p0_given1):
    return np.array([[p0_given0, p0_given1], [1 - p0_given0, 1 - p0_given1]])


def independent_confusion(*per_qubit):
    """Kron with qubit 0 rightmost, written out here from the matrices of each qubit."""
    n = len(per_qubit)
    dim = 2**n
    confusion = np.ones((dim, dim))
    for measured in range(dim):
        for prepared in range(dim):
            for q, matrix in enumerate(per_qubit):
                confusion[measured, prepared] *= matrix[measured >> q & 1, prepared >> q & 1]
    return confusion


def correlated_confusion(n, seed):
    """Column-stochastic, mostly diagonal, with errors that depend on the whole prepared state."""
    rng = np.random.default_rng(seed)
    dim = 2**n
    confusion = np.eye(dim) * 0.8 + rng.uniform(0, 0.2, (dim, dim)) * (rng.uniform(size=(dim, dim)) < 0.5)
    return confusion / confusion.sum(axis=0)


@pytest.mark.parametrize("tensored", [True, False])
def test_perfect_readout_gives_the_identity(logs, tensored):
    mitigator = MeasurementErrorMitigator(2, tensored=tensored)
    data = mitigator.calibrate(readout_executor(np.eye(4)))
    assert mitigator.calibration_data is data and data.tensored is tensored and data.n_qubits == 2
    assert np.allclose(data.confusion_matrix, np.eye(4)) and np.allclose(data.mitigation_matrix, np.eye(4))
    assert data.condition_number == pytest.approx(1.0)
    assert logs.messages(logging.WARNING) == []
    counts = {"00": 10, "01": 20, "11": 70}
    for method in ("inversion", "least_squares"):
        result = mitigator.mitigate(counts, method)
        assert np.allclose(result.mitigated_probabilities, [0.1, 0.2, 0.0, 0.7])
        assert result.total_variation_distance == pytest.approx(0.0, abs=1e-12)


def test_tensored_and_full_agree_on_independent_errors():
    confusion = independent_confusion(qubit_confusion(0.97, 0.08), qubit_confusion(0.9, 0.02))
    executor = readout_executor(confusion)
    tensored = MeasurementErrorMitigator(2, tensored=True).calibrate(executor)
    full = MeasurementErrorMitigator(2, tensored=False).calibrate(executor)
    assert np.allclose(tensored.confusion_matrix, confusion) and np.allclose(full.confusion_matrix, confusion)
    qubit0 = MeasurementErrorMitigator(2).calibrate_single_qubit(0, executor)
    assert np.allclose(qubit0, qubit_confusion(0.97, 0.08))


@pytest.mark.parametrize("method", ["inversion", "least_squares"])
@pytest.mark.parametrize(
    "confusion, tensored",
    [
        (
            independent_confusion(
                qubit_confusion(0.95, 0.1), qubit_confusion(0.9, 0.05), qubit_confusion(0.99, 0.2)
            ),
            True,
        ),
        (correlated_confusion(3, seed=5), False),
    ],
    ids=["tensored", "full-correlated"],
)
def test_recovers_a_known_distribution(confusion, tensored, method):
    truth = np.array([0.3, 0.0, 0.1, 0.25, 0.0, 0.05, 0.2, 0.1])
    mitigator = MeasurementErrorMitigator(3, tensored=tensored)
    mitigator.calibrate(readout_executor(confusion))
    result = mitigator.mitigate_counts(counts_of(confusion @ truth), method)
    assert np.allclose(result.mitigated_probabilities, truth, atol=1e-9)
    assert np.allclose(result.raw_probabilities, confusion @ truth)
    assert result.total_variation_distance == pytest.approx(0.5 * np.abs(truth - confusion @ truth).sum())
    assert result.metadata == {"method": method, "n_qubits": 3, "tensored": tensored}


def test_tensored_calibration_misses_correlated_errors():
    confusion = correlated_confusion(3, seed=5)
    mitigator = MeasurementErrorMitigator(3, tensored=True)
    assert not np.allclose(
        mitigator.calibrate(readout_executor(confusion)).confusion_matrix, confusion, atol=1e-3
    )


def test_singular_confusion_takes_the_pseudo_inverse(logs):
    halves = readout_executor(np.full((2, 2), 0.5))
    data = MeasurementErrorMitigator(1).calibrate(halves)
    assert data.condition_number == float("inf")
    assert np.allclose(data.mitigation_matrix, np.linalg.pinv(np.full((2, 2), 0.5)))
    assert logs.messages(logging.WARNING) == [
        "Confusion matrix singular, using pseudo-inverse",
        "High condition number inf - mitigation may amplify statistical noise",
    ]


def test_executor_calls_and_calibration_circuits():
    seen = []

    def executor(circuit):
        seen.append([(g.gate_type, g.targets) for g in circuit.gates])
        return {"000": 1}

    mitigator = MeasurementErrorMitigator(3)
    mitigator.calibrate(executor)
    x = GateType.X
    assert seen == [[], [(x, [0])], [], [(x, [1])], [], [(x, [2])]]
    expected = [[(g.gate_type, g.targets) for g in c.gates] for c in mitigator.get_calibration_circuits()]
    assert expected == seen
    mitigator.tensored = False
    seen.clear()
    mitigator.calibrate(executor)
    assert seen == [[(x, [q]) for q in range(3) if p >> q & 1] for p in range(8)]
    assert len(mitigator.get_calibration_circuits()) == 8
    assert mitigator.calibration_data.tensored is False


def test_calibration_key_rules():
    # Short keys read 1 on the qubits they do not reach; equal values add in full calibration.
    short = MeasurementErrorMitigator(2).calibrate_single_qubit(1, lambda c: {"0": 3, "00": 1})
    assert np.allclose(short[:, 0], [0.25, 0.75])
    full = MeasurementErrorMitigator(1, tensored=False).calibrate(lambda c: {"1": 1, "01": 1, "0": 2})
    assert np.allclose(full.confusion_matrix, [[0.5, 0.5], [0.5, 0.5]])


def test_correction_rules(logs):
    mitigator = MeasurementErrorMitigator(1)
    with pytest.raises(ValueError, match="^Must calibrate before mitigation$"):
        mitigator.mitigate({"0": 1}, "nonsense")
    mitigator.calibrate(readout_executor(qubit_confusion(0.9, 0.2)))
    with pytest.raises(ValueError, match="^Unknown method: Inversion$"):
        mitigator.mitigate({"0": 1}, "Inversion")
    with pytest.raises(ValueError, match="empty"):
        mitigator.mitigate({})
    # Readings beyond what the calibration allows clip to 0 and the rest renormalise.
    clipped = mitigator.mitigate({"0": 95, "1": 5}, "inversion")
    assert np.allclose(clipped.mitigated_probabilities, [1.0, 0.0])
    assert mitigator.mitigate({"1": 3, "01": 1}).raw_probabilities.tolist() == [0.0, 1.0]
    mitigator.calibration_data = CalibrationData(-np.eye(2), -np.eye(2), 1, 1.0, True)
    with pytest.raises(ValueError, match="No probability is left after clipping"):
        mitigator.mitigate({"0": 1}, "inversion")
    with pytest.raises(TypeError, match=r"Argument 'measured_counts' has incorrect type"):
        mitigator.mitigate_counts([("0", 1)])
    with pytest.raises(ValueError, match="invalid literal"):
        mitigator._counts_to_probabilities({"2": 1})
    with pytest.raises(IndexError):
        mitigator._counts_to_probabilities({"10": 1})
    with pytest.raises(ZeroDivisionError):
        mitigator._counts_to_probabilities({"0": 0})


@pytest.mark.parametrize("bad", [-5, float("nan"), float("inf"), "5", None, True])
def test_counts_must_be_finite_non_negative_numbers(bad):
    refusal = r"Count of '1' in .* must be a finite non-negative number"
    mitigator = MeasurementErrorMitigator(1)
    mitigator.calibrate(readout_executor(qubit_confusion(0.9, 0.2)))
    with pytest.raises(ValueError, match=rf"{refusal}, got {bad!r}"):
        mitigator.mitigate({"0": 10, "1": bad})
    for tensored in (True, False):
        with pytest.raises(ValueError, match=refusal):
            MeasurementErrorMitigator(1, tensored=tensored).calibrate(lambda c: {"0": 10, "1": bad})
    assert mitigator.mitigate({"0": np.int64(3), "1": np.float32(1.0)}).raw_probabilities.tolist() == [
        0.75,
        0.25,
    ]


def test_probabilities_to_counts():
    mitigator = MeasurementErrorMitigator(2)
    # 5, 2.5 and 2.5 shots: the one shot left after rounding down goes to the earlier of the tie.
    assert mitigator._probabilities_to_counts(np.array([0.5, 0.25, 0.25, 0]), 10) == {
        "00": 5,
        "01": 3,
        "10": 2,
    }
    assert mitigator._probabilities_to_counts([1e-10, 0.5], 10.9) == {"01": 5}
    # Counts add up to the shots and an entry rounded to no shot has no key.
    assert mitigator._probabilities_to_counts([0.4, 0.3, 0.2, 0.1], 3) == {"00": 1, "01": 1, "10": 1}


def test_construction_and_refusals():
    mitigator = create_measurement_mitigator(2.7, tensored=0, shots_per_calibration=5.5)
    assert (mitigator.n_qubits, mitigator.tensored, mitigator.shots_per_calibration) == (2, False, 5)
    with pytest.raises(TypeError, match=r"Argument 'n_qubits' has incorrect type \(expected int, got str\)"):
        MeasurementErrorMitigator("2")
    with pytest.raises(ValueError, match="at least 1 qubit"):
        MeasurementErrorMitigator(0).calibrate(lambda c: {"0": 1})
    with pytest.raises(ValueError, match="Circuit must have at least 1 qubit"):
        MeasurementErrorMitigator(0, tensored=False).calibrate(lambda c: {"0": 1})
    assert MeasurementErrorMitigator(0).get_calibration_circuits() == []
    with pytest.raises(ValueError, match=r"Qubit indices must be in range \[0, 2\)"):
        MeasurementErrorMitigator(2).calibrate_single_qubit(2, lambda c: {"00": 1})
