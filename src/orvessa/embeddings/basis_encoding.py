"""Basis encoding: bit q of a bit vector becomes qubit q, set by an X gate when the bit is 1.

Integers are written in base 2 with the most significant digit on qubit 0. Entries are first
truncated to integers, as the encoding has always done: 1.7 counts as a 1, while 0.9, -0.5, 2 and
-1 count as "not 1" and set nothing. NaN and infinities have no integer and are refused.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from orvessa._checks import checked
from orvessa.core import GateType, UnifiedCircuit

__all__ = ["BasisEncoding", "basis_encode", "basis_encode_integer"]


class BasisEncoding:
    """Writes bit vectors and fixed-width integers into computational basis states."""

    def encode(self, data: Any) -> UnifiedCircuit:
        values = np.asarray(data)
        if values.dtype.kind in "fc":
            finite = np.isfinite(values)
            if not finite.all():  # NaN or an infinity has no integer, so no bit
                index = int(np.argmin(finite.ravel()))
                raise ValueError(
                    f"data must hold finite numbers, got {values.ravel()[index]} at index {index}"
                )
        bits = values.astype(np.int_)
        if bits.ndim != 1:
            raise ValueError(f"data must be one-dimensional, got an array of shape {bits.shape}")
        circuit = UnifiedCircuit(n_qubits=len(bits))
        for qubit in np.flatnonzero(bits == 1).tolist():
            circuit.add_gate(GateType.X, targets=[qubit])
        return circuit

    @checked(value=int, n_qubits=int)
    def encode_integer(self, value: int, n_qubits: int) -> UnifiedCircuit:
        # value >= 2**n_qubits, without forming the power for large widths
        too_large = value >= 2**n_qubits if n_qubits < 0 else value > 0 and value.bit_length() > n_qubits
        if too_large:
            raise ValueError(f"Value {value} too large for {n_qubits} qubits")
        if value < 0:
            raise ValueError(f"Value {value} is negative; only non-negative integers have a basis state")
        if n_qubits < 0:
            raise ValueError(f"n_qubits must not be negative, got {n_qubits}")
        text = format(value, "b").rjust(n_qubits, "0")
        return self.encode(np.frombuffer(text.encode("ascii"), dtype=np.uint8) - ord("0"))


def basis_encode(data: Any) -> UnifiedCircuit:
    """`BasisEncoding().encode(data)`."""
    return BasisEncoding().encode(data)


@checked(value=int, n_qubits=int)
def basis_encode_integer(value: int, n_qubits: int) -> UnifiedCircuit:
    """`BasisEncoding().encode_integer(value, n_qubits)`."""
    return BasisEncoding().encode_integer(value, n_qubits)
