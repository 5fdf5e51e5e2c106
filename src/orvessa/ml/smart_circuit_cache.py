"""Template cache for circuits described as plain maps: a request is served from a bound copy,
by binding new values into the cached template of its structure, or by building it with the
caller's builder and templating the result.

A hit gives the circuit the builder would build for the request's parameters and input data. The
builder sees both, so a template records for each slot (a "rotation" or "phase" value) which entry
of the parameters or of the input data the builder put there: the one entry whose value the slot
equals. Templates are kept per structure key and per shape of the two arrays. A new template costs
one more build, a probe with every real entry moved by its own small amount: a slot that copies an
entry follows it, while an angle computed from the values (π − x, which equals x at x = π/2) does not,
so a value that equals an entry by chance is not taken for a copy of it. A slot that equals several
entries in both builds waits for the next build to tell them apart; a slot that equals none (a
constant, or an angle computed from the values such as π·x) cannot be bound, and requests for that
template are built by the builder every time. Bound circuits are keyed by the exact values, their
types and shapes.
"""

from __future__ import annotations

import logging
import numbers
import time
from collections import OrderedDict
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from orvessa._cache_keys import content_key_or_none
from orvessa._checks import at_least, at_least_one, checked

logger = logging.getLogger(__name__)

__all__ = ["CircuitTemplate", "SmartCircuitCache", "example_circuit_builder"]

# Fixed cost charged for one circuit build when estimating the time a template hit saved.
_BUILD_COST_MS = 25.0
# How far the probe build moves each real entry: a few thousandths, a different irrational multiple
# for each entry and for the two arrays, so no two moved entries meet by chance.
_PROBE_STEP = 1e-3

_SLOT_KEYS = ("rotation", "phase")
# Where a slot's value can come from: ("parameters", i) or ("input_data", i), i a flat index.
Source = tuple[str, int]
TemplateKey = tuple[str, tuple[int, ...], tuple[int, ...]]


@dataclass
class CircuitTemplate:
    """Gate structure of a circuit with each rotation and phase replaced by a numbered slot.

    ``slot_sources[k]`` holds the entries slot k may have been copied from, narrowed by every build
    of the template; the template binds once each slot has exactly one.
    """

    structure_hash: str
    gate_sequence: list[dict[str, Any]]
    n_qubits: int
    n_parameters: int
    metadata: dict[str, Any]
    slot_sources: list[frozenset[Source]] = field(default_factory=list)

    @property
    def bindable(self) -> bool:
        return all(len(sources) == 1 for sources in self.slot_sources)


def _flat_reals(values: Any) -> np.ndarray | None:
    """The values as a flat float64 array, or None when they are not real numbers."""
    try:
        array = np.asarray(values)
    except Exception:
        return None
    if array.dtype.kind not in "biuf":
        return None
    return array.astype(np.float64).ravel()


def _sources_of(
    value: Any, parameters: np.ndarray | None, input_data: np.ndarray | None
) -> frozenset[Source]:
    """The entries equal to a slot's value; none for a value that is not a real number."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        return frozenset()
    number = float(value)
    found: list[Source] = []
    for name, flat in (("parameters", parameters), ("input_data", input_data)):
        if flat is not None:
            found += [(name, int(i)) for i in np.flatnonzero(flat == number)]
    return frozenset(found)


def _probe_values(values: Any, step: float) -> Any:
    """The values with each real (floating-point) entry moved by its own small amount; other kinds as
    they are (an integer entry may be an index or a count the builder relies on)."""
    array = np.asarray(values) if not isinstance(values, np.ndarray) else values
    if array.dtype.kind != "f":
        return values
    moves = step * np.arange(1, array.size + 1, dtype=np.float64).reshape(array.shape)
    return (array + moves.astype(array.dtype)).astype(array.dtype)


def _same_structure(first: CircuitTemplate, second: CircuitTemplate) -> bool:
    """Equal gates, slots and width: a second build of the same structure."""
    return (
        first.gate_sequence == second.gate_sequence
        and first.n_parameters == second.n_parameters
        and first.n_qubits == second.n_qubits
    )


class SmartCircuitCache:
    """Two LRU stores: templates by structure key and the shapes of the parameters and input data,
    and bound circuits by structure key + a hash of the values."""

    @checked(max_templates=int, max_bound_circuits=int, enable_statistics=bool)
    def __init__(
        self, max_templates: int = 100, max_bound_circuits: int = 1000, enable_statistics: bool = True
    ) -> None:
        self.max_templates = at_least_one(max_templates, "max_templates")
        self.max_bound_circuits = at_least_one(max_bound_circuits, "max_bound_circuits")
        self.enable_statistics = enable_statistics
        self.template_cache: OrderedDict[TemplateKey, CircuitTemplate] = OrderedDict()
        self.bound_cache: OrderedDict[str, dict[str, Any]] = OrderedDict()
        self.template_hits = 0
        self.template_misses = 0
        self.bound_hits = 0
        self.bound_misses = 0
        self.total_time_saved_ms = 0.0

    @checked(structure_key=str, n_qubits=at_least(1), metadata=(dict, None))
    def get_or_build(
        self,
        structure_key: str,
        parameters: np.ndarray,
        input_data: np.ndarray,
        builder_func: Callable[[np.ndarray, np.ndarray], dict[str, Any]],
        n_qubits: int,
        metadata: dict[str, Any] | None = None,
    ) -> dict[str, Any]:
        start = time.time()
        value_hash = self._hash_parameters(parameters, input_data)
        full_key = None if value_hash is None else f"{structure_key}_{value_hash}"

        if full_key is not None and full_key in self.bound_cache:
            self.bound_hits += 1
            circuit = self.bound_cache[full_key]
            self._move_to_end(self.bound_cache, full_key)
            elapsed = (time.time() - start) * 1000
            logger.debug("Cache HIT (bound): %s... (%.2fms)", full_key[:16], elapsed)
            return circuit
        self.bound_misses += 1

        template_key = (structure_key, np.shape(parameters), np.shape(input_data))
        template = self.template_cache.get(template_key)
        if template is not None and template.bindable:
            self.template_hits += 1
            self.template_cache.move_to_end(template_key)
            circuit = self._bind_parameters(template, parameters, input_data)
            if full_key is not None:
                self._add_to_bound_cache(full_key, circuit)
            elapsed = (time.time() - start) * 1000
            self.total_time_saved_ms += _BUILD_COST_MS - elapsed
            logger.debug("Cache HIT (template): %s... (%.2fms)", structure_key[:16], elapsed)
            return circuit

        self.template_misses += 1
        logger.debug("Cache MISS: Building circuit for %s...", structure_key[:16])
        circuit = builder_func(parameters, input_data)
        built = self._extract_template(circuit, structure_key, n_qubits, parameters, metadata, input_data)
        if template is not None and _same_structure(template, built):
            # Another build of a known structure: keep only the sources both builds agree on.
            template.slot_sources = [old & new for old, new in zip(template.slot_sources, built.slot_sources)]
            self.template_cache.move_to_end(template_key)
        else:
            built.slot_sources = self._probed_sources(built, builder_func, parameters, input_data, n_qubits)
            self.template_cache.pop(template_key, None)
            self._add_to_template_cache(template_key, built)
        if full_key is not None:
            self._add_to_bound_cache(full_key, circuit)
        elapsed = (time.time() - start) * 1000
        logger.debug("Circuit built and cached in %.2fms", elapsed)
        return circuit

    def _probed_sources(
        self,
        built: CircuitTemplate,
        builder_func: Callable[[np.ndarray, np.ndarray], dict[str, Any]],
        parameters: Any,
        input_data: Any,
        n_qubits: int,
    ) -> list[frozenset[Source]]:
        """The new template's slot sources that a probe build with moved values confirms: a slot keeps
        an entry only if it equals that entry in both builds. A probe the builder refuses, or whose
        structure differs, confirms nothing (the template is never bound)."""
        if built.n_parameters == 0:
            return built.slot_sources
        probe_parameters = _probe_values(parameters, _PROBE_STEP * np.sqrt(2.0))
        probe_data = None if input_data is None else _probe_values(input_data, _PROBE_STEP * np.sqrt(3.0))
        try:
            circuit = builder_func(probe_parameters, probe_data)
            probe = self._extract_template(
                circuit, built.structure_hash, n_qubits, probe_parameters, None, probe_data
            )
        except Exception as error:  # the caller's builder may refuse made-up values
            logger.debug("Probe build failed (%s): the template will not be bound", error)
            return [frozenset() for _ in built.slot_sources]
        if not _same_structure(built, probe):
            return [frozenset() for _ in built.slot_sources]
        return [old & new for old, new in zip(built.slot_sources, probe.slot_sources)]

    def _hash_parameters(self, parameters: Any, input_data: Any) -> str | None:
        """16 hex digits over the type, shape and every value of each of the two (see
        ``orvessa._cache_keys``); None, logged, when one has no content form."""
        return content_key_or_none(logger, parameters, input_data)

    @checked(circuit=dict, structure_key=str, n_qubits=at_least(1), metadata=(dict, None))
    def _extract_template(
        self,
        circuit: dict[str, Any],
        structure_key: str,
        n_qubits: int,
        parameters: Any,
        metadata: dict[str, Any] | None,
        input_data: Any = None,
    ) -> CircuitTemplate:
        flat_parameters = _flat_reals(parameters)
        flat_data = None if input_data is None else _flat_reals(input_data)
        sequence: list[dict[str, Any]] = []
        sources: list[frozenset[Source]] = []
        slot = 0
        for gate in circuit.get("circuit", []):
            template_gate: dict[str, Any] = {"gate": gate.get("gate"), "target": gate.get("target")}
            for key in _SLOT_KEYS:
                if key in gate:
                    template_gate[f"{key}_param_idx"] = slot
                    sources.append(_sources_of(gate[key], flat_parameters, flat_data))
                    slot += 1
            if "control" in gate:
                template_gate["control"] = gate["control"]
            if "targets" in gate:
                template_gate["targets"] = gate["targets"]
            sequence.append(template_gate)
        return CircuitTemplate(
            structure_hash=structure_key,
            gate_sequence=sequence,
            n_qubits=n_qubits,
            n_parameters=slot,
            metadata=metadata if metadata else {},
            slot_sources=sources,
        )

    def _bind_parameters(
        self, template: CircuitTemplate, parameters: np.ndarray, input_data: Any
    ) -> dict[str, Any]:
        """The template's circuit with each slot taken from the entry it was copied from."""
        flat = {"parameters": _flat_reals(parameters), "input_data": _flat_reals(input_data)}
        values = []
        for sources in template.slot_sources:
            (name, index) = next(iter(sources))
            values.append(float(flat[name][index]))
        gates = []
        for template_gate in template.gate_sequence:
            gate: dict[str, Any] = {"gate": template_gate["gate"], "target": template_gate["target"]}
            if "rotation_param_idx" in template_gate:
                gate["rotation"] = values[template_gate["rotation_param_idx"]]
            if "phase_param_idx" in template_gate:
                gate["phase"] = values[template_gate["phase_param_idx"]]
            if "control" in template_gate:
                gate["control"] = template_gate["control"]
            if "targets" in template_gate:
                gate["targets"] = template_gate["targets"]
            gates.append(gate)
        return {"qubits": template.n_qubits, "circuit": gates}

    def _add_to_template_cache(self, key: TemplateKey, template: CircuitTemplate) -> None:
        self._insert(self.template_cache, self.max_templates, key, template)

    @checked(key=str)
    def _add_to_bound_cache(self, key: str, circuit: dict[str, Any]) -> None:
        self._insert(self.bound_cache, self.max_bound_circuits, key, circuit)

    def _insert(self, store: OrderedDict[Any, Any], capacity: int, key: Any, value: Any) -> None:
        if key in store:
            store.move_to_end(key)  # template keys are tuples: not through the text-keyed method
            return
        if len(store) >= capacity:
            store.popitem(last=False)
        store[key] = value

    @checked(key=str)
    def _move_to_end(self, cache: OrderedDict[str, Any], key: str) -> None:
        cache.move_to_end(key)

    def get_stats(self) -> dict[str, Any]:
        template_total = self.template_hits + self.template_misses
        bound_total = self.bound_hits + self.bound_misses
        return {
            "template_cache_size": len(self.template_cache),
            "bound_cache_size": len(self.bound_cache),
            "template_hits": self.template_hits,
            "template_misses": self.template_misses,
            "template_hit_rate": self.template_hits / template_total if template_total > 0 else 0,
            "bound_hits": self.bound_hits,
            "bound_misses": self.bound_misses,
            "bound_hit_rate": self.bound_hits / bound_total if bound_total > 0 else 0,
            "total_time_saved_ms": self.total_time_saved_ms,
            "estimated_memory_kb": 0.1 * len(self.template_cache) + 0.05 * len(self.bound_cache),
        }

    def log_stats(self) -> None:
        stats = self.get_stats()
        rule = "=" * 60
        lines = [
            rule,
            "SMART CIRCUIT CACHE STATISTICS",
            rule,
            "Template Cache:",
            f"  Size: {stats['template_cache_size']}/{self.max_templates}",
            f"  Hits: {stats['template_hits']}",
            f"  Misses: {stats['template_misses']}",
            f"  Hit Rate: {stats['template_hit_rate']:.1%}",
            "Bound Circuit Cache:",
            f"  Size: {stats['bound_cache_size']}/{self.max_bound_circuits}",
            f"  Hits: {stats['bound_hits']}",
            f"  Misses: {stats['bound_misses']}",
            f"  Hit Rate: {stats['bound_hit_rate']:.1%}",
            "Performance:",
            f"  Time Saved: {stats['total_time_saved_ms']:.0f}ms",
            f"  Memory Usage: {stats['estimated_memory_kb']:.1f}KB",
            rule,
        ]
        for line in lines:
            logger.info(line)

    def print_stats(self) -> None:
        logger.warning("print_stats() is deprecated, use log_stats() instead")
        self.log_stats()

    def clear(self) -> None:
        self.template_cache.clear()
        self.bound_cache.clear()
        logger.info("Circuit cache cleared")

    def clear_bound_cache(self) -> None:
        self.bound_cache.clear()
        logger.info("Bound circuit cache cleared")


def example_circuit_builder(parameters: np.ndarray, input_data: Any) -> dict[str, Any]:
    """A 4-qubit layer: RY on each qubit (slot i = qubit i), then a CNOT chain."""
    gates: list[dict[str, Any]] = [{"gate": "ry", "target": i, "rotation": parameters[i]} for i in range(4)]
    gates += [{"gate": "cnot", "control": i, "target": i + 1} for i in range(3)]
    return {"qubits": 4, "circuit": gates}


def _demonstrate() -> None:
    cache = SmartCircuitCache(max_templates=10, max_bound_circuits=100)
    logger.info("Simulating 20 circuits with same structure...")
    for _ in range(20):
        params = np.random.randn(4)
        data = np.random.randn(4)
        cache.get_or_build("layer_0_depth_2", params, data, example_circuit_builder, 4)
    cache.log_stats()
    logger.info("Expected behavior:")
    logger.info("- First circuit: Template MISS + Bound MISS (build from scratch)")
    logger.info("- Remaining 19: Template HIT + Bound MISS (bind parameters)")
    logger.info("- 19x faster than rebuilding (0.05ms vs 25ms per circuit)")


if __name__ == "__main__":
    _demonstrate()
