"""Fermion and qubit operators: weighted sums of operator products held as term maps.

A ``FermionOperator`` key is a tuple of (mode, action) factors, action 1 a creation and 0 an
annihilation, multiplied left to right: ((0, 1), (1, 0)) is a0^dagger a1. A ``QubitOperator`` key
is a tuple of (qubit, letter) factors, letters "I", "X", "Y", "Z", also multiplied left to right
(on one qubit, X then Z is XZ = -iY). The empty key is the identity. Records add term by term
and scale by numbers; ``to_matrix`` puts qubit 0 in the leading Kronecker factor (the most
significant bit of the matrix index).

Coefficients are numbers (complex ones kept as they are). A NaN or an infinity is refused naming
its term, when a record is built and by every operation that reads the terms (the map is held, not
copied), since a NaN fails the magnitude test that drops vanishing terms and would silently delete
its term from a sum; a sum that overflows is refused the same way.
"""

from __future__ import annotations

import numbers
import operator
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .. import _engine
from .._checks import checked, coefficients, exactly

__all__ = ["FermionOperator", "QubitOperator", "commutator", "anticommutator", "normal_ordered"]

# Coefficients at or below this magnitude are dropped from sums.
_DROP = 1e-12
_LETTER_CODES = {"I": 0, "X": 1, "Y": 2, "Z": 3}


def _checked(terms: dict, kind: str) -> np.ndarray:
    """The coefficients as an array; a non-number, NaN or infinite one is refused naming its term."""
    keys = list(terms)
    values = list(terms.values())
    return coefficients(values, lambda k: f"{kind} term {keys[k]!r} (coefficient {values[k]})")


def _filtered(terms: dict, kind: str) -> dict:
    keep = np.abs(_checked(terms, kind)) > _DROP
    return {key: value for (key, value), kept in zip(terms.items(), keep) if kept}


def _added(left: dict, right: dict, kind: str) -> dict:
    terms = dict(left)
    for key, coefficient in right.items():
        terms[key] = terms[key] + coefficient if key in terms else coefficient
    return _filtered(terms, kind)


def _scaled(terms: dict, factor: Any) -> dict:
    # Any number, NumPy scalars included; arrays, strings and operators are refused.
    if not isinstance(factor, numbers.Complex):
        raise NotImplementedError("Operator multiplication not implemented")
    coefficients([factor], lambda _: f"the factor {factor}")
    return {key: coefficient * factor for key, coefficient in terms.items()}


@dataclass
class FermionOperator:
    """sum of coefficient * (product of creation and annihilation operators) over ``terms``."""

    terms: dict = field(default_factory=dict)
    # NumPy scalars on the left defer to __rmul__ instead of broadcasting over the record.
    __array_ufunc__ = None

    def __post_init__(self) -> None:
        exactly(self.terms, "terms", dict)
        _checked(self.terms, "FermionOperator")

    def __add__(self, other: Any) -> FermionOperator:
        return FermionOperator(_added(self.terms, other.terms, "FermionOperator"))

    def __mul__(self, other: Any) -> FermionOperator:
        return FermionOperator(_scaled(self.terms, other))

    def __rmul__(self, other: Any) -> FermionOperator:
        return self.__mul__(other)


@dataclass
class QubitOperator:
    """sum of coefficient * (product of Pauli letters on qubits) over ``terms``."""

    terms: dict = field(default_factory=dict)
    __array_ufunc__ = None

    def __post_init__(self) -> None:
        exactly(self.terms, "terms", dict)
        _checked(self.terms, "QubitOperator")

    def __add__(self, other: Any) -> QubitOperator:
        return QubitOperator(_added(self.terms, other.terms, "QubitOperator"))

    def __mul__(self, other: Any) -> QubitOperator:
        return QubitOperator(_scaled(self.terms, other))

    def __rmul__(self, other: Any) -> QubitOperator:
        return self.__mul__(other)

    @checked(n_qubits=int)
    def to_matrix(self, n_qubits: int) -> np.ndarray:
        """Dense 2^n x 2^n matrix; qubit 0 is the leading Kronecker factor, a negative index -k
        names qubit n - k."""
        if n_qubits < 0:
            raise ValueError(f"n_qubits must be at least 0, got {n_qubits}")
        weights = _checked(self.terms, "QubitOperator")
        offsets = [0]
        bits: list[int] = []
        letters: list[int] = []
        for key in self.terms:
            for qubit, letter in key:
                code = _LETTER_CODES[letter]
                index = operator.index(qubit)
                if index < -n_qubits or index >= n_qubits:
                    raise IndexError(f"qubit {index} is outside an operator on {n_qubits} qubits")
                bits.append(n_qubits - 1 - (index % n_qubits))
                letters.append(code)
            offsets.append(len(bits))
        return _engine.pauli_sum_matrix(n_qubits, offsets, bits, letters, weights)


# Products of Pauli words: a word is (phase exponent e, x mask, z mask) for i^e X^x Z^z over
# qubit bit masks, so that multiplying words is mask arithmetic.
_I_POWERS = (1, 1j, -1, -1j)


def _qubit_word(key: Any) -> tuple[int, int, int]:
    exponent, x, z = 0, 0, 0
    for qubit, letter in key:
        index = operator.index(qubit)
        if index < 0:
            raise ValueError(f"qubit index {index} is negative")
        code = _LETTER_CODES[letter]
        bit = 1 << index
        fx = bit if code in (1, 2) else 0
        fz = bit if code in (2, 3) else 0
        if code == 2:  # Y = i X Z
            exponent += 1
        if (z & fx).bit_count() & 1:  # Z^z X^fx = (-1)^{|z & fx|} X^fx Z^z
            exponent += 2
        x ^= fx
        z ^= fz
    return exponent, x, z


def _word_product(a: tuple[int, int, int], b: tuple[int, int, int]) -> tuple[int, int, int]:
    exponent = a[0] + b[0] + (2 if (a[2] & b[1]).bit_count() & 1 else 0)
    return exponent, a[1] ^ b[1], a[2] ^ b[2]


def _qubit_key(word: tuple[int, int, int]) -> tuple[tuple, Any]:
    """Canonical key (sorted qubits, no "I") and the phase left over: X^x Z^z = (-i)^{|x & z|} P."""
    exponent, x, z = word
    exponent -= (x & z).bit_count()
    key = []
    mask = x | z
    # Only the set bits are visited, lowest first: a qubit index in the millions costs nothing extra.
    while mask:
        lowest = mask & -mask
        qubit = lowest.bit_length() - 1
        has_x, has_z = x & lowest, z & lowest
        key.append((qubit, "Y" if has_x and has_z else ("X" if has_x else "Z")))
        mask ^= lowest
    phase = _I_POWERS[exponent % 4]
    return tuple(key), (int(phase.real) if exponent % 2 == 0 else phase)


def _accumulate(terms: dict, key: Any, value: Any) -> None:
    terms[key] = terms[key] + value if key in terms else value


def _products(op1: Any, op2: Any, sign: int) -> dict:
    """Terms of op1 op2 + sign * op2 op1, before like terms are dropped."""
    terms: dict = {}
    if isinstance(op1, QubitOperator):
        words1 = [(_qubit_word(k), c) for k, c in op1.terms.items()]
        words2 = [(_qubit_word(k), c) for k, c in op2.terms.items()]
        for w1, c1 in words1:
            for w2, c2 in words2:
                for first, second, weight in ((w1, w2, 1), (w2, w1, sign)):
                    key, phase = _qubit_key(_word_product(first, second))
                    _accumulate(terms, key, weight * phase * c1 * c2)
    else:
        for k1, c1 in op1.terms.items():
            for k2, c2 in op2.terms.items():
                _accumulate(terms, tuple(k1) + tuple(k2), c1 * c2)
                _accumulate(terms, tuple(k2) + tuple(k1), sign * c2 * c1)
    return terms


def _same_kind(op1: Any, op2: Any) -> type:
    kinds = (FermionOperator, QubitOperator)
    if type(op1) not in kinds or type(op1) is not type(op2):
        raise TypeError(
            "expected two FermionOperator or two QubitOperator records, got "
            f"{type(op1).__name__} and {type(op2).__name__}"
        )
    return type(op1)


def commutator(op1: Any, op2: Any) -> Any:
    """[A, B] = AB - BA, of the operands' kind; qubit keys come back sorted by qubit without "I"."""
    kind = _same_kind(op1, op2)
    return kind(_filtered(_products(op1, op2, -1), kind.__name__))


def anticommutator(op1: Any, op2: Any) -> Any:
    """{A, B} = AB + BA, of the operands' kind; qubit keys come back sorted by qubit without "I"."""
    kind = _same_kind(op1, op2)
    return kind(_filtered(_products(op1, op2, 1), kind.__name__))


def _factor(factor: Any) -> tuple[int, int]:
    mode, action = factor
    mode = operator.index(mode)
    if action not in (0, 1):
        raise ValueError(f"fermion factor {factor!r}: action must be 1 (creation) or 0 (annihilation)")
    return mode, int(action)


def _ordered_terms(key: Any, coefficient: Any, out: dict) -> None:
    """Adds the normal-ordered form of one term to ``out``: creations before annihilations, each
    group by descending mode, using a_p a_q^dagger = delta_pq - a_q^dagger a_p and a_p a_q = -a_q a_p."""
    pending = [([_factor(f) for f in key], coefficient)]
    while pending:
        ops, c = pending.pop()
        vanishes = False
        for i in range(1, len(ops)):
            j = i
            while j > 0 and not vanishes:
                (left_mode, left_action), (right_mode, right_action) = ops[j - 1], ops[j]
                if left_action == 0 and right_action == 1:
                    if left_mode == right_mode:
                        pending.append((ops[: j - 1] + ops[j + 1 :], c))
                elif left_action != right_action or right_mode < left_mode:
                    break
                elif left_mode == right_mode:
                    vanishes = True  # the square of a fermion operator
                    break
                ops[j - 1], ops[j] = ops[j], ops[j - 1]
                c = -c
                j -= 1
            if vanishes:
                break
        if not vanishes:
            _accumulate(out, tuple(ops), c)


def normal_ordered(op: FermionOperator) -> FermionOperator:
    """A new operator equal to ``op`` with every term normal ordered and like terms combined."""
    if type(op) is not FermionOperator:
        raise TypeError(f"normal_ordered expects a FermionOperator, got {type(op).__name__}")
    terms: dict = {}
    for key, coefficient in op.terms.items():
        _ordered_terms(key, coefficient, terms)
    return FermionOperator(_filtered(terms, "FermionOperator"))
