"""Model molecular Hamiltonians and the simplified Jordan-Wigner map."""

import re

import numpy as np
import pytest
from qiskit.quantum_info import SparsePauliOp

from orvessa.chemistry.hamiltonian import (
    MolecularHamiltonian,
    create_beh2_hamiltonian,
    create_h2_hamiltonian,
    create_lih_hamiltonian,
    fermion_to_qubit_operator,
    jordan_wigner_transform,
)
from orvessa.chemistry.operators import FermionOperator, QubitOperator


def test_h2_integrals_scale_with_the_bond_length():
    h2 = create_h2_hamiltonian()
    np.testing.assert_allclose(h2.one_body, np.diag([-1.25, -1.25]))
    assert h2.two_body[0, 0, 0, 0] == h2.two_body[1, 1, 1, 1] == pytest.approx(0.6757)
    assert h2.two_body[0, 1, 1, 0] == h2.two_body[1, 0, 0, 1] == pytest.approx(0.6645)
    assert (h2.nuclear_repulsion, h2.n_orbitals, h2.n_qubits) == (pytest.approx(0.7151), 2, 2)
    stretched = create_h2_hamiltonian(1.48)
    np.testing.assert_allclose(stretched.one_body, np.diag([-2.5, -2.5]))
    assert stretched.two_body[0, 0, 0, 0] == pytest.approx(0.33785)
    assert stretched.nuclear_repulsion == pytest.approx(0.35755)
    with pytest.raises(TypeError):
        create_h2_hamiltonian("short")


def test_h2_fermion_and_qubit_operators():
    fermion = create_h2_hamiltonian(1.48).to_fermion_operator()
    expected = [
        ((), 0.35755),
        (((0, 1), (0, 0)), -2.5),
        (((1, 1), (1, 0)), -2.5),
        (((0, 1), (0, 1), (0, 0), (0, 0)), 0.168925),
        (((0, 1), (1, 1), (0, 0), (1, 0)), 0.166125),
        (((1, 1), (0, 1), (1, 0), (0, 0)), 0.166125),
        (((1, 1), (1, 1), (1, 0), (1, 0)), 0.168925),
    ]
    assert [key for key, _ in fermion.terms.items()] == [key for key, _ in expected]
    np.testing.assert_allclose(list(fermion.terms.values()), [value for _, value in expected])

    qubit = create_h2_hamiltonian().to_qubit_operator()
    assert list(qubit.terms) == [(), ((0, "I"),), ((0, "Z"),), ((1, "I"),), ((1, "Z"),)]
    np.testing.assert_allclose(list(qubit.terms.values()), [0.7151, -0.625, 0.625, -0.625, 0.625])
    np.testing.assert_allclose(qubit.to_matrix(2), np.diag([0.7151, -0.5349, -0.5349, -1.7849]), atol=1e-12)


def test_larger_molecules_term_counts_and_couplings():
    lih, beh2 = create_lih_hamiltonian(), create_beh2_hamiltonian()
    assert (lih.n_orbitals, beh2.n_orbitals) == (4, 6)
    assert len(lih.to_fermion_operator().terms) == 25 and len(beh2.to_fermion_operator().terms) == 43
    lih_qubit = lih.to_qubit_operator()
    assert len(lih_qubit.terms) == 17 and len(beh2.to_qubit_operator().terms) == 13
    assert (
        lih_qubit.terms[((0, "X"), (1, "X"))]
        == lih_qubit.terms[((1, "X"), (0, "X"))]
        == pytest.approx(-0.025)
    )


def test_constant_threshold_and_small_arrays():
    g = np.zeros((1, 1, 1, 1))
    assert () not in MolecularHamiltonian(np.zeros((1, 1)), g, 1e-12).to_fermion_operator().terms
    assert () in MolecularHamiltonian(np.zeros((1, 1)), g, 2e-12).to_fermion_operator().terms
    with pytest.raises(IndexError):
        MolecularHamiltonian(np.zeros((2, 2)), g).to_fermion_operator()
    with pytest.raises(TypeError):
        MolecularHamiltonian(np.zeros((1, 1)), g, "1.0")
    with pytest.raises(AttributeError):
        MolecularHamiltonian([[0.0]], g)


def test_simplified_map_keeps_number_and_hopping_terms_only():
    assert jordan_wigner_transform(FermionOperator({((0, 0), (1, 1)): 1.0})) == QubitOperator()
    assert jordan_wigner_transform(FermionOperator({((0, 1),): 1.0})) == QubitOperator()
    hop = jordan_wigner_transform(FermionOperator({((0, 1), (2, 0)): 1.0}))
    assert hop == QubitOperator({((0, "X"), (2, "X")): 0.25, ((0, "Y"), (2, "Y")): 0.25})
    number = jordan_wigner_transform(FermionOperator({((1, 1.0), (1, 0)): 2}), n_qubits=10)
    assert number == QubitOperator({((1, "I"),): 1.0, ((1, "Z"),): -1.0})
    with pytest.raises(TypeError, match="Argument 'n_qubits'"):
        jordan_wigner_transform(FermionOperator(), n_qubits="4")


@pytest.mark.parametrize("method", ["bravyi_kitaev", "Jordan_Wigner"])
def test_unknown_transformations(method):
    with pytest.raises(ValueError, match=f"Unknown transformation method: {method}"):
        fermion_to_qubit_operator(FermionOperator(), method)
    with pytest.raises(ValueError, match="Unknown transformation method"):
        create_h2_hamiltonian().to_qubit_operator(method)
    with pytest.raises(TypeError, match="Argument 'method'"):
        fermion_to_qubit_operator(FermionOperator(), 1)


@pytest.mark.parametrize("factory", [create_h2_hamiltonian, create_lih_hamiltonian, create_beh2_hamiltonian])
@pytest.mark.parametrize("bond_length", [0, np.inf, -np.inf, np.nan, -0.74])
def test_bond_lengths_without_a_molecule_are_refused(factory, bond_length):
    with pytest.raises(ValueError, match="bond_length"):
        factory(bond_length)


def nan_at(shape, index):
    array = np.zeros(shape)
    array[index] = np.nan
    return array


@pytest.mark.parametrize(
    ("one_body", "two_body", "nuclear_repulsion", "named"),
    [
        (nan_at((2, 2), (0, 1)), np.zeros((2, 2, 2, 2)), 0.7, "one_body_integrals"),
        (np.diag([np.inf, 1.0]), np.zeros((2, 2, 2, 2)), 0.7, "one_body_integrals"),
        (np.eye(2), nan_at((2, 2, 2, 2), (1, 0, 0, 1)), 0.7, "two_body_integrals"),
        (np.eye(2), np.zeros((2, 2, 2, 2)), float("nan"), "nuclear_repulsion"),
        (np.eye(2), np.zeros((2, 2, 2, 2)), -np.inf, "nuclear_repulsion"),
    ],
)
def test_non_finite_integrals_are_refused(one_body, two_body, nuclear_repulsion, named):
    with pytest.raises(ValueError, match=f"{named}.*not finite"):
        MolecularHamiltonian(one_body, two_body, nuclear_repulsion)
    # Arrays are kept, not copied: a NaN written after construction is refused when converting.
    hamiltonian = MolecularHamiltonian(np.eye(2), np.zeros((2, 2, 2, 2)), 0.7)
    if named != "nuclear_repulsion":
        target = hamiltonian.one_body if named == "one_body_integrals" else hamiltonian.two_body
        target[...] = one_body if named == "one_body_integrals" else two_body
        with pytest.raises(ValueError, match=f"{named}.*not finite"):
            hamiltonian.to_qubit_operator()


@pytest.mark.parametrize("bad", [float("nan"), float("inf"), complex(1.0, float("nan"))])
@pytest.mark.parametrize("key", [(), ((0, 1), (0, 0)), ((0, 1), (1, 0)), ((0, 0), (1, 1))])
def test_the_map_refuses_non_finite_coefficients_naming_the_term(key, bad):
    fermion = FermionOperator({(): 0.5, ((1, 1), (1, 0)): 1.0})
    fermion.terms[key] = bad  # held, not copied: written after construction
    with pytest.raises(ValueError, match=rf"{re.escape(repr(key))} .*not finite"):
        jordan_wigner_transform(fermion)


def test_the_map_takes_zero_imaginary_parts_as_real_and_refuses_complex_hopping():
    # Coefficients carried through complex arithmetic: imaginary parts of rounding size.
    fermion = FermionOperator(
        {
            (): 0.7 + 0j,
            ((0, 1), (0, 0)): -1.25 + 1e-17j,
            ((0, 1), (1, 0)): 0.2 + 0j,
            ((1, 1), (0, 0)): 0.2 + 0j,
        }
    )
    qubit = jordan_wigner_transform(fermion)
    assert all(type(c) is float for c in qubit.terms.values())
    reference = SparsePauliOp.from_list(
        [("II", 0.7), ("II", -0.625), ("IZ", 0.625), ("XX", 0.1), ("YY", 0.1)]
    )  # labels with qubit 0 last; the record's matrix puts qubit 0 first, so the labels read reversed
    np.testing.assert_allclose(
        qubit.to_matrix(2), reference.to_matrix()[np.ix_([0, 2, 1, 3], [0, 2, 1, 3])], atol=1e-15
    )
    # The map keeps the symmetric real part of a hopping term only: an imaginary part is refused.
    with pytest.raises(
        ValueError, match=r"\(\(0, 1\), \(1, 0\)\) \(coefficient \(0\.2\+0\.1j\)\) is not real"
    ):
        jordan_wigner_transform(FermionOperator({((0, 1), (1, 0)): 0.2 + 0.1j, ((1, 1), (0, 0)): 0.2 - 0.1j}))
    # Number terms and the constant are mapped exactly, complex or not.
    number = jordan_wigner_transform(FermionOperator({((0, 1), (0, 0)): 2j}))
    assert number == QubitOperator({((0, "I"),): 1j, ((0, "Z"),): -1j})


def test_complex_integrals_with_zero_imaginary_parts_are_taken_as_real():
    h2 = create_h2_hamiltonian()
    complex_copy = MolecularHamiltonian(
        h2.one_body.astype(complex), h2.two_body.astype(complex) + 1e-18j, complex(h2.nuclear_repulsion)
    )
    fermion = complex_copy.to_fermion_operator()
    assert fermion == h2.to_fermion_operator()
    assert all(type(c) is float for c in fermion.terms.values())
    assert type(complex_copy.nuclear_repulsion) is float


@pytest.mark.parametrize(
    ("arguments", "named"),
    [
        ((np.diag([-1.25, -1.25 + 0.1j]), np.zeros((2, 2, 2, 2)), 0.7), r"one_body_integrals entry \(1, 1\)"),
        ((np.eye(2), np.full((2, 2, 2, 2), 0.5j), 0.7), r"two_body_integrals entry \(0, 0, 0, 0\)"),
        ((np.eye(2), np.zeros((2, 2, 2, 2)), 0.7 + 0.01j), "nuclear_repulsion"),
    ],
)
def test_integrals_with_imaginary_parts_are_refused_naming_the_entry(arguments, named):
    with pytest.raises(ValueError, match=f"{named}.*not real"):
        MolecularHamiltonian(*arguments)
