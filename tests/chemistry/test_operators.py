"""Fermion and qubit operators against dense matrices: the qubit matrix form, commutators and
normal ordering (checked through a full Jordan-Wigner representation built here)."""

import random
import re
from functools import reduce

import numpy as np
import pytest
from qiskit.quantum_info import SparsePauliOp

from orvessa.chemistry.operators import (
    FermionOperator,
    QubitOperator,
    anticommutator,
    commutator,
    normal_ordered,
)
from support.paulis import PAULI


def dense(terms: dict, n: int) -> np.ndarray:
    """Qubit 0 is the leading Kronecker factor; factors on one qubit multiply in key order."""
    total = np.zeros((2**n, 2**n), dtype=complex)
    for key, coefficient in terms.items():
        factors = [np.eye(2, dtype=complex) for _ in range(n)]
        for qubit, letter in key:
            factors[qubit % n] = factors[qubit % n] @ PAULI[letter]
        total += coefficient * reduce(np.kron, factors, np.eye(1))
    return total


def random_qubit_operator(rng: random.Random, n: int, n_terms: int = 5) -> QubitOperator:
    terms = {}
    for _ in range(n_terms):
        key = tuple((rng.randrange(n), rng.choice("IXYZ")) for _ in range(rng.randrange(4)))
        terms[key] = complex(rng.gauss(0, 1), rng.gauss(0, 1))
    return QubitOperator(terms)


def test_matrix_form_matches_kronecker_products_with_ordered_factors():
    rng = random.Random(2)
    for n in (1, 2, 3):
        op = random_qubit_operator(rng, n, 8)
        np.testing.assert_allclose(op.to_matrix(n), dense(op.terms, n), atol=1e-12)
    # X then Z on one qubit is XZ = -iY.
    np.testing.assert_allclose(QubitOperator({((0, "X"), (0, "Z")): 1}).to_matrix(1), [[0, -1], [1, 0]])
    np.testing.assert_allclose(
        QubitOperator({((0, "Z"), (1, "Z")): 1}).to_matrix(2.9), np.diag([1, -1, -1, 1])
    )
    np.testing.assert_allclose(QubitOperator({((0, "X"),): 1}).to_matrix(2), np.kron(PAULI["X"], np.eye(2)))
    np.testing.assert_allclose(QubitOperator({((-1, "X"),): 1}).to_matrix(2), np.kron(np.eye(2), PAULI["X"]))
    np.testing.assert_array_equal(QubitOperator({(): 3}).to_matrix(0), [[3]])
    np.testing.assert_array_equal(QubitOperator().to_matrix(2), np.zeros((4, 4)))


@pytest.mark.parametrize(
    ("terms", "n", "error"),
    [
        ({((0, "Q"),): 1}, 1, KeyError),
        ({((2, "X"),): 1}, 2, IndexError),
        ({((-3, "X"),): 1}, 2, IndexError),
        ({((0, "X"),): 1}, 0, IndexError),
        ({(0, "X"): 1}, 1, TypeError),
        ({((0, "X", 1),): 1}, 1, ValueError),
    ],
)
def test_matrix_form_refuses_bad_keys(terms, n, error):
    with pytest.raises(error):
        QubitOperator(terms).to_matrix(n)


def test_matrix_form_argument_checks():
    with pytest.raises(TypeError, match="Argument 'n_qubits' has incorrect type"):
        QubitOperator().to_matrix("2")
    with pytest.raises(ValueError, match="at least 0"):
        QubitOperator().to_matrix(-1)


@pytest.mark.parametrize("kind", [FermionOperator, QubitOperator])
def test_addition_filters_small_terms_and_keeps_order(kind):
    a = kind({("a",): 1.0, ("b",): 1e-13, ("c",): 2.0})
    b = kind({("c",): -2.0 + 5e-13, ("d",): 3.0, ("e",): 2e-12})
    total = a + b
    assert type(total) is kind
    assert list(total.terms.items()) == [(("a",), 1.0), (("d",), 3.0), (("e",), 2e-12)]
    assert a.terms == {("a",): 1.0, ("b",): 1e-13, ("c",): 2.0}
    assert (kind() + kind()) == kind()


@pytest.mark.parametrize("kind", [FermionOperator, QubitOperator])
def test_scalar_multiplication_only(kind):
    op = kind({("a",): 2.0, (): 1.0})
    assert op * 0 == kind({("a",): 0.0, (): 0.0})
    assert 2 * op == op * 2 == kind({("a",): 4.0, (): 2.0})
    assert op * True == op * 1
    assert (np.float64(0.5) * op).terms == {("a",): 1.0, (): 0.5}
    assert (op * (1 + 2j)).terms[("a",)] == 2 + 4j
    for other in (op, "s", np.array([1.0]), None):
        with pytest.raises(NotImplementedError, match="Operator multiplication not implemented"):
            op * other
    with pytest.raises(NotImplementedError):
        "s" * op
    assert (
        kind(terms={}) == kind() and kind() != (FermionOperator if kind is QubitOperator else QubitOperator)()
    )
    with pytest.raises(TypeError):
        hash(op)


def test_qubit_commutators_match_matrices_in_canonical_form():
    rng = random.Random(5)
    n = 3
    for _ in range(5):
        a, b = random_qubit_operator(rng, n), random_qubit_operator(rng, n)
        ma, mb = a.to_matrix(n), b.to_matrix(n)
        c, ac = commutator(a, b), anticommutator(a, b)
        assert type(c) is QubitOperator and type(ac) is QubitOperator
        np.testing.assert_allclose(c.to_matrix(n), ma @ mb - mb @ ma, atol=1e-10)
        np.testing.assert_allclose(ac.to_matrix(n), ma @ mb + mb @ ma, atol=1e-10)
        for key in list(c.terms) + list(ac.terms):
            qubits = [q for q, _ in key]
            assert qubits == sorted(set(qubits)) and all(letter != "I" for _, letter in key)
    x, z = QubitOperator({((0, "X"),): 1.0}), QubitOperator({((0, "Z"),): 1.0})
    assert commutator(x, z) == QubitOperator({((0, "Y"),): -2j})
    assert commutator(x, x) == QubitOperator()
    assert anticommutator(x, z) == QubitOperator()
    assert anticommutator(x, x) == QubitOperator({(): 2})


def annihilator(mode: int, n: int) -> np.ndarray:
    """Full Jordan-Wigner: Z on the modes before, |0><1| on the mode, mode 0 leading."""
    lower = np.array([[0, 1], [0, 0]], dtype=complex)
    factors = [PAULI["Z"]] * mode + [lower] + [np.eye(2)] * (n - mode - 1)
    return reduce(np.kron, factors, np.eye(1))


def fermion_matrix(op: FermionOperator, n: int) -> np.ndarray:
    total = np.zeros((2**n, 2**n), dtype=complex)
    for key, coefficient in op.terms.items():
        product = np.eye(2**n, dtype=complex)
        for mode, action in key:
            a = annihilator(mode, n)
            product = product @ (a.conj().T if action == 1 else a)
        total += coefficient * product
    return total


def is_normal_ordered(key) -> bool:
    actions = [a for _, a in key]
    if actions != sorted(actions, reverse=True):
        return False
    for group in (1, 0):
        modes = [m for m, a in key if a == group]
        if modes != sorted(set(modes), reverse=True):
            return False
    return True


def random_fermion_operator(rng: random.Random, n: int, n_terms: int = 4) -> FermionOperator:
    terms = {}
    for _ in range(n_terms):
        key = tuple((rng.randrange(n), rng.randrange(2)) for _ in range(rng.randrange(1, 5)))
        terms[key] = rng.gauss(0, 1)
    return FermionOperator(terms)


def test_normal_ordering_keeps_the_operator_and_orders_every_term():
    rng = random.Random(8)
    n = 3
    for _ in range(8):
        op = random_fermion_operator(rng, n, 6)
        ordered = normal_ordered(op)
        assert ordered is not op
        np.testing.assert_allclose(fermion_matrix(ordered, n), fermion_matrix(op, n), atol=1e-10)
        assert all(is_normal_ordered(key) for key in ordered.terms)
    assert normal_ordered(FermionOperator({((0, 0), (0, 1)): 2.0})) == FermionOperator(
        {(): 2.0, ((0, 1), (0, 0)): -2.0}
    )
    assert normal_ordered(FermionOperator({((0, 0), (1, 0)): 1.0})) == FermionOperator(
        {((1, 0), (0, 0)): -1.0}
    )
    assert normal_ordered(FermionOperator({((2, 1), (2, 1)): 1.0})) == FermionOperator()
    with pytest.raises(TypeError):
        normal_ordered(QubitOperator())
    with pytest.raises(ValueError, match="action"):
        normal_ordered(FermionOperator({((0, 2),): 1.0}))


def test_fermion_commutators_match_matrices():
    rng = random.Random(9)
    n = 3
    for _ in range(4):
        a, b = random_fermion_operator(rng, n), random_fermion_operator(rng, n)
        ma, mb = fermion_matrix(a, n), fermion_matrix(b, n)
        c, ac = commutator(a, b), anticommutator(a, b)
        assert type(c) is FermionOperator and type(ac) is FermionOperator
        np.testing.assert_allclose(fermion_matrix(c, n), ma @ mb - mb @ ma, atol=1e-10)
        np.testing.assert_allclose(fermion_matrix(ac, n), ma @ mb + mb @ ma, atol=1e-10)
    create, annihilate = FermionOperator({((0, 1),): 1.0}), FermionOperator({((0, 0),): 1.0})
    assert normal_ordered(anticommutator(create, annihilate)) == FermionOperator({(): 1.0})
    with pytest.raises(TypeError, match="two FermionOperator or two QubitOperator"):
        commutator(create, QubitOperator())
    with pytest.raises(TypeError):
        anticommutator(create, 3)


def test_commutators_of_far_qubits_match_their_near_copies():
    # The same operators moved to qubits 10^6 and 10^6 + 3: the keys move, the coefficients do not.
    far = 10**6
    rng = random.Random(9)
    for _ in range(3):
        a, b = random_qubit_operator(rng, 4), random_qubit_operator(rng, 4)
        moved = [
            QubitOperator({tuple((q + far, p) for q, p in k): c for k, c in op.terms.items()})
            for op in (a, b)
        ]
        for product in (commutator, anticommutator):
            near = product(a, b)
            expected = {tuple((q + far, p) for q, p in k): c for k, c in near.terms.items()}
            assert product(*moved).terms == pytest.approx(expected)


NON_FINITE = [float("nan"), float("inf"), -float("inf"), complex(0.0, float("nan"))]
FERMION_KEY = ((0, 1), (0, 0))
QUBIT_KEY = ((0, "X"), (1, "Z"))


@pytest.mark.parametrize(("kind", "key"), [(FermionOperator, FERMION_KEY), (QubitOperator, QUBIT_KEY)])
@pytest.mark.parametrize("bad", NON_FINITE)
def test_non_finite_coefficients_are_refused_naming_the_term(kind, key, bad):
    named = rf"{kind.__name__} term {re.escape(repr(key))} .*not finite"
    with pytest.raises(ValueError, match=named):
        kind({(): 1.0, key: bad})
    # The map is held, not copied: a value written later is refused by every operation on it.
    held = kind({(): 1.0, key: 0.5})
    held.terms[key] = bad
    other = kind({key: 1.0})
    operations = [
        lambda: held + other,
        lambda: other + held,
        lambda: held * 2.0,
        lambda: commutator(held, other),
        lambda: anticommutator(other, held),
    ]
    operations.append(lambda: held.to_matrix(2) if kind is QubitOperator else normal_ordered(held))
    for operation in operations:
        with pytest.raises(ValueError, match="not finite"):
            operation()


@pytest.mark.parametrize("kind", [FermionOperator, QubitOperator])
@pytest.mark.parametrize("bad", NON_FINITE)
def test_a_non_finite_factor_is_refused(kind, bad):
    op = kind({(): 1.0})
    for product in (lambda: op * bad, lambda: bad * op, lambda: op * np.complex128(bad)):
        with pytest.raises(ValueError, match="factor .*not finite"):
            product()


def test_a_nan_term_no_longer_drops_from_sums():
    from orvessa.chemistry.hamiltonian import create_h2_hamiltonian

    h2 = create_h2_hamiltonian().to_fermion_operator()
    assert h2.terms[FERMION_KEY] == -1.25
    h2.terms[FERMION_KEY] = float("nan")
    with pytest.raises(ValueError, match=re.escape(repr(FERMION_KEY))):
        h2 + FermionOperator()


@pytest.mark.parametrize("kind", [FermionOperator, QubitOperator])
def test_sums_that_overflow_are_refused(kind):
    big = kind({(): 1e308})
    with pytest.raises(ValueError, match=rf"{kind.__name__} term \(\) .*not finite"):
        big + big
    with pytest.raises(ValueError, match="not finite"):
        big * 10.0


@pytest.mark.parametrize("kind", [FermionOperator, QubitOperator])
def test_coefficients_must_be_numbers(kind):
    with pytest.raises(TypeError, match=rf"{kind.__name__} term \(\) .*must be a number, got str"):
        kind({(): "1.0"})


def test_complex_coefficients_as_qiskit_gives_them_match_sparse_pauli_op():
    op = SparsePauliOp.from_list([("XZ", 0.5), ("YY", -0.25 + 0.5j), ("II", 1.0)])
    # Qiskit writes qubit 0 last; this record's matrix puts qubit 0 first (most significant).
    terms = {tuple((q, p) for q, p in enumerate(label) if p != "I"): c for label, c in op.to_list()}
    record = QubitOperator(terms)
    np.testing.assert_allclose(record.to_matrix(2), op.to_matrix(), atol=1e-15)
    doubled = record + record
    np.testing.assert_allclose(doubled.to_matrix(2), 2 * op.to_matrix(), atol=1e-15)
