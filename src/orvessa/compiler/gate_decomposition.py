"""Rewriting of a circuit into a native gate set.

Only exact rewrites are made, and only those the IonQ native-form converter knows (into GPI, GPI2
and MS); a gate of another kind that no rule turns into native gates is refused by name.
"""

from __future__ import annotations

from typing import Optional

from orvessa._checks import checked
from orvessa.core.circuit_converters import IonQNativeConverter
from orvessa.core.unified_circuit import Gate, GateType, UnifiedCircuit, _controls_of

__all__ = ["GateDecomposer"]

_PAIR_KINDS = frozenset({GateType.CNOT, GateType.CZ, GateType.SWAP, GateType.MS})
_WIDE_KINDS = frozenset({GateType.CCX, GateType.CSWAP})


def _probe_gate(kind: GateType) -> tuple[Gate, int]:
    """One gate of ``kind`` on qubits 0.. with a generic angle, to see what the converter makes of it."""
    width = 3 if kind in _WIDE_KINDS else 2 if kind in _PAIR_KINDS else 1
    if kind in (GateType.GPI, GateType.GPI2):
        parameters = {"phi": 0.37}
    elif kind in (GateType.RX, GateType.RY, GateType.RZ, GateType.MS):
        parameters = {"angle": 0.37}
    else:
        parameters = None
    return Gate(kind, list(range(width)), None, parameters), width


class GateDecomposer:
    """Rewrites circuits into ``native_gates`` (a set of kinds), or leaves them alone (none)."""

    @checked(native_gates=(set, None))
    def __init__(self, native_gates: Optional[set] = None) -> None:
        self.native_gates: Optional[frozenset[GateType]] = (
            None if native_gates is None else frozenset(GateType(kind) for kind in native_gates)
        )
        self._rule_kinds: dict[GateType, Optional[frozenset[GateType]]] = {}

    def decompose(self, circuit: UnifiedCircuit) -> UnifiedCircuit:
        """The circuit itself without a native set; otherwise a new circuit of native gates.

        Native gates are kept as they are (the same objects); each run of other gates goes through
        the converter's rewrite. Raises ``NotImplementedError`` naming the first gate kind with no
        exact rewrite into the native set.
        """
        native = self.native_gates
        if native is None:
            return circuit
        result = circuit._with_gates([])
        pending: list[Gate] = []
        for gate in circuit.gates:
            if gate.gate_type in native:
                self._rewrite(pending, result)
                result.gates.append(gate)
            else:
                self._check_rewritable(gate)
                pending.append(gate)
        self._rewrite(pending, result)
        return result

    def _rewrite(self, pending: list[Gate], result: UnifiedCircuit) -> None:
        if not pending:
            return
        part = UnifiedCircuit(result.n_qubits)
        part.gates = list(pending)
        result.gates.extend(IonQNativeConverter._decompose_to_native(part).gates)
        pending.clear()

    def _native_names(self) -> str:
        return "{" + ", ".join(sorted(kind.value for kind in self.native_gates or ())) + "}"

    def _check_rewritable(self, gate: Gate) -> None:
        kind = gate.gate_type
        if gate.controls is not None and _controls_of(gate):
            raise NotImplementedError(
                f"{kind} under control qubits has no exact rewrite into the native gates {self._native_names()}"
            )
        produced = self._kinds_made_from(kind)
        if produced is None:
            raise NotImplementedError(
                f"No exact rewrite of {kind} into the native gates {self._native_names()}"
            )
        missing = produced - (self.native_gates or frozenset())
        if missing:
            names = ", ".join(sorted(k.value for k in missing))
            raise NotImplementedError(
                f"{kind} rewrites into {names}, which the native gates {self._native_names()} lack"
            )

    def _kinds_made_from(self, kind: GateType) -> Optional[frozenset[GateType]]:
        """The kinds the converter's rule turns ``kind`` into; None when it has no rule for it."""
        if kind not in self._rule_kinds:
            gate, width = _probe_gate(kind)
            probe = UnifiedCircuit(width)
            probe.gates.append(gate)
            try:
                made = IonQNativeConverter._decompose_to_native(probe).gates
            except (ValueError, NotImplementedError):
                made = [gate]  # the converter refuses the kind: no rule
            passed_through = len(made) == 1 and made[0] is gate
            self._rule_kinds[kind] = None if passed_through else frozenset(g.gate_type for g in made)
        return self._rule_kinds[kind]
