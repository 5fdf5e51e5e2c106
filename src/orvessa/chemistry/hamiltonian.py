"""Second-quantised molecular Hamiltonians and a simplified Jordan-Wigner map.

H = E_nuc + sum_ij h_ij a_i^dagger a_j + 1/2 sum_ijkl g_ijkl a_i^dagger a_j^dagger a_l a_k. The map to
qubits keeps only the constant, number terms a_i^dagger a_i -> (I_i - Z_i) / 2 and hopping terms
a_i^dagger a_j -> (X_i X_j + Y_i Y_j) / 4, without the parity string between i and j; every other term
(all two-electron terms among them) is dropped. The molecule factories return fixed toy integrals
scaled with the bond length, not integrals of a real basis set.

Integrals and the nuclear repulsion must be finite real numbers: a NaN or an infinity is refused (it
would otherwise fail every magnitude test and silently leave the term out), and so is an imaginary
part beyond rounding; complex values whose imaginary part is rounding are taken as real. The map
refuses a NaN or infinite coefficient naming its term, takes complex coefficients with a
rounding-size imaginary part as real, and refuses a hopping term with a larger one (it keeps the
symmetric real part of hopping terms only); number terms and the constant map exactly, complex or not.
"""

from __future__ import annotations

import numbers
from typing import Any, Optional

import numpy as np

from .._checks import as_float, checked, coefficients, imaginary_beyond_rounding, not_real
from .operators import FermionOperator, QubitOperator

__all__ = [
    "MolecularHamiltonian",
    "fermion_to_qubit_operator",
    "jordan_wigner_transform",
    "create_h2_hamiltonian",
    "create_lih_hamiltonian",
    "create_beh2_hamiltonian",
]

# Integrals at or below this magnitude give no term.
_DROP = 1e-12


class MolecularHamiltonian:
    """One- and two-electron integrals (not copied) and the nuclear repulsion of one molecule."""

    def __init__(
        self, one_body_integrals: Any, two_body_integrals: Any, nuclear_repulsion: float = 0.0
    ) -> None:
        self.one_body = one_body_integrals
        self.two_body = two_body_integrals
        self.nuclear_repulsion = _real_number(nuclear_repulsion, "nuclear_repulsion")
        self.n_orbitals = int(one_body_integrals.shape[0])
        self.n_qubits = self.n_orbitals
        self._real_integrals()

    def _real_integrals(self) -> tuple[np.ndarray, np.ndarray]:
        """Both integral arrays as float64; a NaN, infinite or complex entry is refused naming the
        argument and the first such entry."""
        return _real_array(self.one_body, "one_body_integrals"), _real_array(
            self.two_body, "two_body_integrals"
        )

    def to_fermion_operator(self) -> FermionOperator:
        """Constant, then h_ij a_i^dagger a_j row by row, then 1/2 g_ijkl a_i^dagger a_j^dagger a_l a_k
        in (i, j, k, l) order; integrals at or below 1e-12 in magnitude are left out."""
        n = self.n_orbitals
        # The arrays are the caller's and may have changed since construction.
        one_body, two_body = self._real_integrals()
        if one_body.ndim != 2 or one_body.shape[1] < n:
            raise IndexError(f"one-body integrals of shape {one_body.shape} do not cover {n} orbitals")
        if two_body.ndim != 4 or min(two_body.shape) < n:
            raise IndexError(f"two-body integrals of shape {two_body.shape} do not cover {n} orbitals")
        one_body = one_body[:n, :n]
        two_body = two_body[:n, :n, :n, :n]
        terms: dict = {}
        if abs(self.nuclear_repulsion) > _DROP:
            terms[()] = self.nuclear_repulsion
        # argwhere walks indices in row-major order, the order of the nested loops.
        for i, j in np.argwhere(np.abs(one_body) > _DROP).tolist():
            terms[((i, 1), (j, 0))] = one_body[i, j].item()
        for i, j, k, l in np.argwhere(np.abs(two_body) > _DROP).tolist():  # noqa: E741
            terms[((i, 1), (j, 1), (l, 0), (k, 0))] = 0.5 * two_body[i, j, k, l].item()
        return FermionOperator(terms)

    @checked(method=str)
    def to_qubit_operator(self, method: str = "jordan_wigner") -> QubitOperator:
        return fermion_to_qubit_operator(self.to_fermion_operator(), method)


def _real_number(value: Any, name: str) -> float:
    """A real number; a complex one whose imaginary part is rounding counts as real."""
    if isinstance(value, numbers.Complex) and not isinstance(value, numbers.Real):
        return float(coefficients([value], lambda _: f"{name} ({value})", real=True)[0])
    number = as_float(value, name)
    coefficients([number], lambda _: f"{name} ({number})")
    return number


def _real_array(integrals: Any, name: str) -> np.ndarray:
    values = np.asarray(integrals)
    flat = values.reshape(-1)
    return coefficients(
        flat,
        lambda k: f"{name} entry {tuple(int(i) for i in np.unravel_index(k, values.shape))} ({flat[k]})",
        real=True,
    ).reshape(values.shape)


@checked(method=str)
def fermion_to_qubit_operator(fermion_op: Any, method: str = "jordan_wigner") -> QubitOperator:
    if method == "jordan_wigner":
        return jordan_wigner_transform(fermion_op)
    raise ValueError(f"Unknown transformation method: {method}")


def _add_to(terms: dict, key: tuple, value: Any) -> None:
    terms[key] = terms.get(key, 0) + value


@checked(n_qubits=(int, None))
def jordan_wigner_transform(fermion_op: Any, n_qubits: Optional[int] = None) -> QubitOperator:
    """The simplified map of the module docstring; ``n_qubits`` is accepted and not needed."""
    keys = list(fermion_op.terms)
    given = list(fermion_op.terms.values())

    def term(k: int) -> str:
        return f"{type(fermion_op).__name__} term {keys[k]!r} (coefficient {given[k]})"

    values = coefficients(given, term)
    complex_parts = imaginary_beyond_rounding(values)
    terms: dict = {}
    for k, key in enumerate(keys):
        coefficient = complex(values[k]) if complex_parts[k] else float(values[k].real)
        if len(key) == 0:
            terms[()] = coefficient
        elif len(key) == 2:
            (i, a), (j, b) = key
            if a != 1 or b != 0:
                continue
            if i == j:
                _add_to(terms, ((i, "I"),), coefficient / 2)
                _add_to(terms, ((i, "Z"),), -coefficient / 2)
            else:
                if complex_parts[k]:
                    raise not_real(term(k))
                _add_to(terms, ((i, "X"), (j, "X")), coefficient / 4)
                _add_to(terms, ((i, "Y"), (j, "Y")), coefficient / 4)
    return QubitOperator(terms)


def _model(h: np.ndarray, g: np.ndarray, nuclear_repulsion: np.float64) -> MolecularHamiltonian:
    return MolecularHamiltonian(h, g, float(nuclear_repulsion))


def _scales(bond_length: Any, equilibrium: float) -> tuple[np.float64, np.float64]:
    """(r, 1 / r) for r = bond_length / equilibrium; a length that makes either of them infinite or
    NaN (0, an infinity, NaN), or a negative one, which no molecule has, is refused."""
    length = as_float(bond_length, "bond_length")
    if not np.isfinite(length) or length <= 0:
        raise ValueError(f"bond_length must be finite and above 0, got {length}")
    r = np.float64(length) / equilibrium
    return r, np.float64(1.0) / r


def create_h2_hamiltonian(bond_length: float = 0.74) -> MolecularHamiltonian:
    """Toy H2 model: 2 orbitals, integrals scaled from 0.74 angstrom."""
    r, inv = _scales(bond_length, 0.74)
    h = np.diag([-1.25 * r, -1.25 * r])
    g = np.zeros((2, 2, 2, 2))
    g[0, 0, 0, 0] = g[1, 1, 1, 1] = 0.6757 * inv
    g[0, 1, 1, 0] = g[1, 0, 0, 1] = 0.6645 * inv
    return _model(h, g, 0.7151 * inv)


def _pair_integrals(n: int, same: float, pair: float, inv: np.float64) -> np.ndarray:
    g = np.zeros((n, n, n, n))
    for i in range(n):
        g[i, i, i, i] = same * inv
        for j in range(i + 1, n):
            g[i, j, j, i] = g[j, i, i, j] = pair * inv
    return g


def create_lih_hamiltonian(bond_length: float = 1.54) -> MolecularHamiltonian:
    """Toy LiH model: 4 orbitals, integrals scaled from 1.54 angstrom (couplings -0.1 fixed)."""
    r, inv = _scales(bond_length, 1.54)
    h = np.array(
        [
            [-2.5 * r, -0.1, 0.0, 0.0],
            [-0.1, -2.3 * r, 0.0, 0.0],
            [0.0, 0.0, -2.5 * r, -0.1],
            [0.0, 0.0, -0.1, -2.3 * r],
        ]
    )
    return _model(h, _pair_integrals(4, 0.8, 0.5, inv), 0.9 * inv)


def create_beh2_hamiltonian(bond_length: float = 1.33) -> MolecularHamiltonian:
    """Toy BeH2 model: 6 orbitals, integrals scaled from 1.33 angstrom."""
    r, inv = _scales(bond_length, 1.33)
    h = np.diag([-3.0 * r, -2.8 * r, -2.8 * r, -3.0 * r, -2.8 * r, -2.8 * r])
    return _model(h, _pair_integrals(6, 1.0, 0.6, inv), 1.5 * inv)
