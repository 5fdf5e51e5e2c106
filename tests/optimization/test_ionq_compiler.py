import cirq
import numpy as np
import pytest

from orvessa.optimization.ionq_compiler import IonQNativeCompiler

Q = cirq.LineQubit.range(3)


def random_cirq_circuit(seed, n_ops=30):
    rng = np.random.default_rng(seed)
    makers = [
        lambda: cirq.H(Q[rng.integers(3)]),
        lambda: cirq.X(Q[rng.integers(3)]),
        lambda: cirq.Y(Q[rng.integers(3)]),
        lambda: cirq.Z(Q[rng.integers(3)]),
        lambda: cirq.rx(rng.uniform(-3, 3)).on(Q[rng.integers(3)]),
        lambda: cirq.ry(rng.uniform(-3, 3)).on(Q[rng.integers(3)]),
        lambda: cirq.rz(rng.uniform(-3, 3)).on(Q[rng.integers(3)]),
        lambda: cirq.CNOT(*rng.permutation(Q)[:2]),
        lambda: cirq.CZ(*rng.permutation(Q)[:2]),
        lambda: cirq.SWAP(*rng.permutation(Q)[:2]),
        lambda: (cirq.X**0.5).on(Q[rng.integers(3)]),
        lambda: cirq.CCX(*rng.permutation(Q)),
    ]
    return cirq.Circuit(makers[rng.integers(len(makers))]() for _ in range(n_ops))


@pytest.mark.parametrize("level", [0, 2])
@pytest.mark.parametrize("seed", range(4))
def test_output_is_unitary_equal_in_cirq(level, seed):
    circuit = random_cirq_circuit(seed)
    compiled = IonQNativeCompiler(level).compile(circuit)
    cirq.testing.assert_allclose_up_to_global_phase(
        cirq.unitary(compiled),
        cirq.unitary(circuit),
        atol=1e-7,
    )


def test_rewrites_at_level_zero():
    compiler = IonQNativeCompiler(0)
    a, b = Q[0], Q[1]
    assert list(compiler.compile(cirq.Circuit(cirq.X(a))).all_operations()) == [cirq.rx(np.pi).on(a)]
    assert list(compiler.compile(cirq.Circuit(cirq.H(a))).all_operations()) == [
        cirq.rz(np.pi).on(a),
        cirq.ry(np.pi / 2).on(a),
    ]
    assert list(compiler.compile(cirq.Circuit(cirq.CZ(a, b))).all_operations()) == [
        cirq.H(b),
        cirq.CNOT(a, b),
        cirq.H(b),
    ]
    for op in (
        cirq.rx(0.3).on(a),
        cirq.CNOT(a, b),
        (cirq.X**0.5).on(a),
        cirq.SWAP(a, b),
        cirq.CCX(a, b, Q[2]),
    ):
        assert list(compiler.compile(cirq.Circuit(op)).all_operations()) == [op]
    # Operations on fresh qubits slide into the earliest moment.
    merged = compiler.compile(
        cirq.Circuit([cirq.Moment([cirq.rx(0.1).on(a)]), cirq.Moment([cirq.rx(0.2).on(b)])])
    )
    assert len(merged) == 1


def test_level_two_merges_single_qubit_runs():
    circuit = cirq.Circuit(
        [cirq.H(Q[0]), cirq.X(Q[0]), cirq.rz(0.4).on(Q[0]), cirq.CNOT(Q[0], Q[1]), cirq.H(Q[1])]
    )
    compiler = IonQNativeCompiler(2)
    compiled = compiler.compile(circuit)
    assert len(list(compiled.all_operations())) < len(
        list(IonQNativeCompiler(0).compile(circuit).all_operations())
    )
    assert compiler.total_gates_after == len(list(compiled.all_operations()))
    cirq.testing.assert_allclose_up_to_global_phase(cirq.unitary(compiled), cirq.unitary(circuit), atol=1e-7)


def test_statistics():
    compiler = IonQNativeCompiler()
    assert compiler.estimate_speedup() == 1.0
    assert compiler.stats() == {
        "circuits_compiled": 0,
        "avg_gates_before": 0,
        "avg_gates_after": 0,
        "gate_reduction": 0,
        "estimated_speedup": 1.0,
    }
    compiler.compile(cirq.Circuit())
    assert compiler.stats()["gate_reduction"] == 0 and compiler.stats()["avg_gates_before"] == 0.0
    level0 = IonQNativeCompiler(0)
    level0.compile(cirq.Circuit(cirq.H(Q[0])))
    assert level0.estimate_speedup() == 1 / 1.8 and level0.stats()["gate_reduction"] == -1.0
    level0.total_gates_before, level0.total_gates_after = 10, 5
    assert level0.estimate_speedup() == 1.6666666666666667
    level0.total_gates_before, level0.total_gates_after = 5, 0
    assert level0.estimate_speedup() == 5.000000000000001
    assert list(level0.stats())[-1] == "optimization_level"


def test_levels_and_refusals(monkeypatch):
    assert IonQNativeCompiler().optimization_level == 2
    assert (
        IonQNativeCompiler(2.9).optimization_level == 2 and IonQNativeCompiler(True).optimization_level == 1
    )
    with pytest.raises(
        TypeError, match=r"Argument 'optimization_level' has incorrect type \(expected int, got str\)"
    ):
        IonQNativeCompiler("2")
    circuit = random_cirq_circuit(9)
    assert IonQNativeCompiler(0).compile(circuit) == IonQNativeCompiler(1).compile(circuit)
    assert IonQNativeCompiler(7).compile(circuit) == IonQNativeCompiler(2).compile(circuit)

    def broken(*args, **kwargs):
        raise RuntimeError("merge failed")

    monkeypatch.setattr(cirq, "merge_single_qubit_gates_to_phased_x_and_z", broken)
    compiler = IonQNativeCompiler(2)
    assert compiler.compile(circuit) == IonQNativeCompiler(0).compile(circuit)

    class Tuple(IonQNativeCompiler):
        def _decompose_rx(self, gate, qubits):
            return (gate.on(*qubits),)

    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        Tuple().compile(cirq.Circuit(cirq.rx(0.1).on(Q[0])))
    with pytest.raises(ValueError):
        IonQNativeCompiler()._decompose_cz(tuple(Q))
    before = compiler.circuits_compiled
    with pytest.raises(TypeError):
        Tuple().compile(cirq.Circuit(cirq.rx(0.1).on(Q[0])))
    assert compiler.circuits_compiled == before
