"""Peephole rewriting of ``UnifiedCircuit`` by gate templates, and merging of rotation runs.

A template is a run of list-adjacent gates whose kinds form a pattern; each circuit operation
makes one pass and returns the input circuit itself when nothing matches, else a new circuit.
The scans run in the engine over one packed gate table; the new circuit is built in bulk from
the engine's plan, each gate as ``add_gate`` would add it.

A gate with controls never takes part in a match, and a controlled rotation neither starts nor
joins a rotation run: the templates hold up to a global phase only, which a control would turn
into a relative one. Copied gates keep their controls and lose their names.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

import numpy as np

from orvessa import _engine
from orvessa._checks import checked
from orvessa.core import Gate, GateType, UnifiedCircuit

from . import _gate_table

__all__ = [
    "OptimizationTemplate",
    "TemplateOptimizer",
    "standard_templates",
    "match_and_replace_templates",
    "apply_peephole_optimization",
    "create_optimization_template",
    "optimize_rotation_sequences",
]

# A pattern entry that is no gate kind: it equals no gate's kind code (an unknown kind is -1).
_NO_KIND = -2
_CODE_OF_ID = {id(kind): code for code, kind in enumerate(_gate_table.KINDS)}
_COPY, _KEEP, _DROP, _CALLER_SUMS = 0, 1, 2, 3
_THRESHOLD = 1e-10


@dataclass
class OptimizationTemplate:
    """A pattern of adjacent gate kinds and the kinds that replace it."""

    name: str
    pattern: list[GateType]
    replacement: list[GateType]
    pattern_qubits: int
    description: str
    savings: int


def standard_templates() -> list[OptimizationTemplate]:
    """The nine built-in templates, new records on every call."""
    templates = [OptimizationTemplate("hadamard_cancel", [GateType.H, GateType.H], [], 1,
                                      "Cancel adjacent Hadamard gates", 2)]  # fmt: skip
    for kind in (GateType.X, GateType.Y, GateType.Z):
        templates.append(
            OptimizationTemplate(f"{kind}_cancel", [kind, kind], [], 1, f"Cancel adjacent {kind} gates", 2)
        )
    S, T, X, Z, H = GateType.S, GateType.T, GateType.X, GateType.Z, GateType.H
    templates += [
        OptimizationTemplate("s_to_z", [S, S], [Z], 1, "Two S gates = Z gate", 1),
        OptimizationTemplate("t4_to_z", [T, T, T, T], [Z], 1, "Four T gates = Z gate", 3),
        OptimizationTemplate("xzx_simplify", [X, Z, X], [Z], 1, "Simplify X Z X pattern", 2),
        OptimizationTemplate("hxh_to_z", [H, X, H], [Z], 1, "H X H = Z", 2),
        OptimizationTemplate("hzh_to_x", [H, Z, H], [X], 1, "H Z H = X", 2),
    ]
    return templates


def _template_columns(templates: list[OptimizationTemplate]) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(pattern kind codes, offsets, one-qubit flags) of a template list, in list order."""
    codes: list[int] = []
    offsets = [0]
    for template in templates:
        codes.extend(_gate_table.KIND_CODES.get(kind, _NO_KIND) for kind in template.pattern)
        offsets.append(len(codes))
    single = [template.pattern_qubits == 1 for template in templates]
    return (
        np.asarray(codes, dtype=np.int32),
        np.asarray(offsets, dtype=np.int64),
        np.asarray(single, dtype=np.uint8),
    )


def _replacement_plan(
    sources: np.ndarray, chosen: np.ndarray, templates: list[OptimizationTemplate]
) -> _gate_table.Plan:
    """The engine's rewrite as a plan: entry k copies gate ``sources[k]`` when ``chosen[k]`` is
    -1, else stands for the replacement kinds of that template (maybe none) on its targets."""
    replaced = np.flatnonzero(chosen >= 0)
    replacements = [templates[t].replacement for t in chosen[replaced].tolist()]
    counts = np.ones(len(sources), dtype=np.int64)
    counts[replaced] = list(map(len, replacements))
    kind_objects = list(_gate_table.KINDS)
    codes: list[int] = []
    for replacement in replacements:
        for kind in replacement:
            # By identity: anything but a member goes through the circuit model's own checks.
            code = _CODE_OF_ID.get(id(kind))
            if code is None:
                code = len(kind_objects)
                kind_objects.append(kind)
            codes.append(code)
    kinds = np.full(int(counts.sum()), -1, dtype=np.int32)
    kinds[np.repeat(chosen >= 0, counts)] = codes
    return _gate_table.Plan(np.repeat(sources, counts), kinds, kind_objects=tuple(kind_objects))


class TemplateOptimizer:
    """Applies an ordered template list to one circuit, held by reference; caches nothing."""

    def __init__(self, circuit: UnifiedCircuit) -> None:
        self.circuit = circuit
        self.templates: list[OptimizationTemplate] = standard_templates()

    def add_template(self, template: OptimizationTemplate) -> None:
        self.templates.append(template)

    def find_matches(self) -> list[tuple[int, OptimizationTemplate]]:
        """(start position, template) pairs, by template in list order, then by position."""
        templates = self.templates
        positions, offsets = _engine.passes.template_matches(
            _gate_table.pack(self.circuit.gates, with_angles=False), *_template_columns(templates)
        )
        found = positions.tolist()
        bounds = offsets.tolist()
        return [
            (position, template)
            for t, template in enumerate(templates)
            for position in found[bounds[t] : bounds[t + 1]]
        ]

    def apply_templates(self) -> UnifiedCircuit:
        """The circuit rewritten in one pass: the stored circuit itself when nothing matches."""
        circuit = self.circuit
        gates = circuit.gates
        templates = self.templates
        table = _gate_table.pack(gates, with_angles=False)
        matches, sources, chosen = _engine.passes.template_rewrite(table, *_template_columns(templates))
        if len(matches) == 0:
            return circuit
        plan = _replacement_plan(sources, chosen, templates)
        checked = table.plain(circuit.n_qubits) and _gate_table.fitting(table, plan)
        return _gate_table.build(circuit.n_qubits, gates, plan, checked)

    def _matches_template(self, start_idx: int, template: OptimizationTemplate) -> bool:
        """Whether the template's pattern occurs at ``start_idx``."""
        length = len(template.pattern)
        gates = self.circuit.gates
        if start_idx < 0 or start_idx + length > len(gates):
            return False
        positions, _ = _engine.passes.template_matches(
            _gate_table.pack(gates[start_idx : start_idx + length], with_angles=False),
            *_template_columns([template]),
        )
        return len(positions) > 0

    def _create_replacement_gates(self, start_idx: int, template: OptimizationTemplate) -> list[Gate]:
        """The template's replacement kinds on the targets of the gate at ``start_idx``."""
        targets = self.circuit.gates[start_idx].targets
        return [Gate(kind, targets) for kind in template.replacement]


@checked(templates=(list, None))
def match_and_replace_templates(
    circuit: UnifiedCircuit, templates: Optional[list[OptimizationTemplate]] = None
) -> UnifiedCircuit:
    """One pass of the given templates (used as they are), or of the standard set without a list."""
    optimizer = TemplateOptimizer(circuit)
    if templates is not None:
        optimizer.templates = templates
    return optimizer.apply_templates()


def apply_peephole_optimization(circuit: UnifiedCircuit) -> UnifiedCircuit:
    return match_and_replace_templates(circuit)


@checked(name=str, pattern_gates=list, replacement_gates=list, description=str)
def create_optimization_template(
    name: str, pattern_gates: list[GateType], replacement_gates: list[GateType], description: str = ""
) -> OptimizationTemplate:
    """A one-qubit template; ``savings`` is the pattern's length minus the replacement's."""
    return OptimizationTemplate(
        name, pattern_gates, replacement_gates, 1, description, len(pattern_gates) - len(replacement_gates)
    )


def optimize_rotation_sequences(circuit: UnifiedCircuit) -> UnifiedCircuit:
    """A new circuit in which each run of adjacent RX (RY, RZ) gates on one qubit is one rotation
    by the sum of the angles, or nothing when the sum is at most 1e-10 in size (a NaN sum stays)."""
    gates = circuit.gates
    table = _gate_table.pack(gates)
    starts, stops, states, sums = _engine.passes.merge_rotation_runs(table)
    # A NaN sum is no small angle: the run stays as one rotation by NaN, as gate fusion keeps it.
    states[(states == _DROP) & np.isnan(sums)] = _KEEP
    kept = states != _DROP
    totals = []
    for k in np.flatnonzero(states == _CALLER_SUMS).tolist():
        # Values other than floats keep their own arithmetic; a symbolic one is a type error.
        start, stop = int(starts[k]), int(stops[k])
        total = _gate_table.angle_of(gates[start])
        for index in range(start + 1, stop):
            total = total + _gate_table.angle_of(gates[index])
        if not abs(total) <= _THRESHOLD:  # NaN included
            totals.append(total)
        else:
            kept[k] = False
    sources = starts[kept]
    states = states[kept]
    # Merged runs are new rotations of their first gate's kind on a new list of its one target.
    plan = _gate_table.Plan(
        sources,
        np.where(states == _COPY, -1, table.kind_codes()[sources]),
        np.where(states == _KEEP, _gate_table.ANGLE, _gate_table.OBJECT),
        sums[kept],
        totals,
        fresh_targets=True,
    )
    return _gate_table.build(circuit.n_qubits, gates, plan, table.plain(circuit.n_qubits))
