import logging
import runpy

import numpy as np
import pytest

from orvessa.ml.smart_circuit_cache import CircuitTemplate, SmartCircuitCache, example_circuit_builder

MODULE = "orvessa.ml.smart_circuit_cache"


class CountingBuilder:
    def __init__(self, builder=example_circuit_builder):
        self.calls = []
        self.builder = builder

    def __call__(self, params, data):
        self.calls.append((params, data))
        return self.builder(params, data)


P = np.array([0.1, 0.2, 0.3, 0.4])
X = np.array([1.0, 2.0])


def test_miss_then_bound_hit_then_template_hit():
    cache = SmartCircuitCache()
    build = CountingBuilder()
    first = cache.get_or_build("layer", P, X, build, 4)
    # The request's build, then the new template's probe build.
    assert len(build.calls) == 2 and build.calls[0][0] is P and build.calls[0][1] is X
    assert (cache.bound_misses, cache.template_misses) == (1, 1)
    assert cache.template_cache["layer", (4,), (2,)].n_parameters == 4
    assert cache.get_or_build("layer", P.copy(), X.copy(), build, 4) is first
    assert cache.total_time_saved_ms == 0.0 and len(build.calls) == 2
    new = np.array([1.5, 2.5, 3.5, 4.5])
    bound = cache.get_or_build("layer", new, X, build, 9)
    assert len(build.calls) == 2 and cache.template_hits == 1
    assert bound["qubits"] == 4
    assert [g.get("rotation") for g in bound["circuit"][:4]] == [1.5, 2.5, 3.5, 4.5]
    assert all(type(g["rotation"]) is float for g in bound["circuit"][:4])
    assert bound["circuit"][4] == {"gate": "cnot", "target": 1, "control": 0}
    assert list(bound["circuit"][0]) == ["gate", "target", "rotation"]


def test_input_data_enters_key_but_not_a_circuit_that_does_not_read_it():
    cache = SmartCircuitCache()
    cache.get_or_build("s", P, X, example_circuit_builder, 4)
    a = cache.get_or_build("s", P * 2, np.array([5.0, 1.0]), example_circuit_builder, 4)
    b = cache.get_or_build("s", P * 2, np.array([6.0, 1.0]), example_circuit_builder, 4)
    assert a == b and a is not b and cache.template_hits == 2


PAIR = [0, 1]


def rotation_and_phase(params, data):
    return {
        "qubits": 2,
        "circuit": [
            {"gate": "u", "target": 0, "rotation": params[0], "phase": data[1]},
            {"gate": "multi", "targets": PAIR, "rotation": params[1]},
        ],
    }


def test_rotation_before_phase_and_where_each_slot_comes_from():
    cache = SmartCircuitCache()
    cache.get_or_build("k", np.array([0.3, 0.5]), np.array([0.1, 0.7]), rotation_and_phase, 2)
    template = cache.template_cache["k", (2,), (2,)]
    assert template.gate_sequence[0] == {
        "gate": "u",
        "target": 0,
        "rotation_param_idx": 0,
        "phase_param_idx": 1,
    }
    assert template.gate_sequence[1]["target"] is None and template.gate_sequence[1]["targets"] is PAIR
    assert template.slot_sources == [
        {("parameters", 0)},
        {("input_data", 1)},
        {("parameters", 1)},
    ]
    bound = cache.get_or_build("k", np.array([9.0, 8.0]), np.array([0.0, 7.0]), rotation_and_phase, 2)
    assert cache.template_hits == 1
    assert bound["circuit"][0] == {"gate": "u", "target": 0, "rotation": 9.0, "phase": 7.0}
    assert bound["circuit"][1] == {"gate": "multi", "target": None, "rotation": 8.0, "targets": PAIR}


def test_other_shapes_get_their_own_template():
    cache = SmartCircuitCache()
    build = CountingBuilder(data_then_weights)
    cache.get_or_build("k", np.array([0.3, 0.5]), np.array([0.1]), build, 4)
    cache.get_or_build("k", np.array([0.3]), np.array([0.1, 0.5]), build, 4)
    cache.get_or_build("k", np.array([[0.3, 0.5]]), np.array([0.1]), build, 4)
    assert len(build.calls) == 6 and len(cache.template_cache) == 3 and cache.template_hits == 0


def test_circuit_without_gate_list():
    cache = SmartCircuitCache()
    cache.get_or_build("empty", P, X, lambda p, d: {"qubits": 3}, 3, {"m": 1})
    assert cache.template_cache["empty", (4,), (2,)] == CircuitTemplate("empty", [], 3, 0, {"m": 1})
    assert cache.get_or_build("empty", P + 1, X, example_circuit_builder, 3) == {"qubits": 3, "circuit": []}


def test_template_lru_eviction():
    cache = SmartCircuitCache(max_templates=2)
    for key in ("A", "B"):
        cache.get_or_build(key, P, X, example_circuit_builder, 4)
    cache.get_or_build("A", P + 1, X, example_circuit_builder, 4)
    cache.get_or_build("C", P, X, example_circuit_builder, 4)
    assert [key for key, _, _ in cache.template_cache] == ["A", "C"]


def test_stats_and_report(logs):
    cache = SmartCircuitCache()
    stats = cache.get_stats()
    assert stats["template_hit_rate"] == 0 and type(stats["bound_hit_rate"]) is int
    assert stats["estimated_memory_kb"] == 0.0
    for key in ("a", "b", "c"):
        cache.template_cache[key] = None
    for i in range(10):
        cache.bound_cache[str(i)] = None
    assert cache.get_stats()["estimated_memory_kb"] == pytest.approx(0.8)
    cache.template_hits, cache.template_misses = 3, 1
    cache.total_time_saved_ms = 123.456
    logs.clear()
    cache.print_stats()
    assert logs.messages(logging.WARNING) == ["print_stats() is deprecated, use log_stats() instead"]
    info = logs.messages(logging.INFO)
    assert len(info) == 17
    assert info[:5] == [
        "=" * 60,
        "SMART CIRCUIT CACHE STATISTICS",
        "=" * 60,
        "Template Cache:",
        "  Size: 3/100",
    ]
    assert info[7] == "  Hit Rate: 75.0%" and info[12] == "  Hit Rate: 0.0%"
    assert info[14:] == ["  Time Saved: 123ms", "  Memory Usage: 0.8KB", "=" * 60]


def test_clear_keeps_counters():
    cache = SmartCircuitCache()
    build = CountingBuilder()
    cache.get_or_build("s", P, X, build, 4)
    cache.clear_bound_cache()
    cache.get_or_build("s", P, X, build, 4)
    assert cache.template_hits == 1 and len(build.calls) == 2
    cache.clear()
    cache.get_or_build("s", P, X, build, 4)
    assert len(build.calls) == 4 and cache.template_misses == 2


def test_failures_count_but_store_nothing():
    cache = SmartCircuitCache()

    def broken(params, data):
        raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        cache.get_or_build("s", P, X, broken, 4)
    assert (cache.bound_misses, cache.template_misses, len(cache.template_cache)) == (1, 1, 0)
    with pytest.raises(TypeError, match="'circuit'"):
        cache.get_or_build("s", P, X, lambda p, d: [], 4)
    cache.get_or_build("s", P, X, example_circuit_builder, 4)
    assert len(cache.bound_cache) == 1


@pytest.mark.parametrize(
    "kwargs, name",
    [({"max_templates": 0}, "max_templates"), ({"max_bound_circuits": -1}, "max_bound_circuits")],
)
def test_non_positive_capacity_refused(kwargs, name):
    with pytest.raises(ValueError, match=f"^{name} must be at least 1"):
        SmartCircuitCache(**kwargs)


def test_argument_kinds():
    cache = SmartCircuitCache(max_templates=10.7)
    assert cache.max_templates == 10
    with pytest.raises(TypeError, match="'structure_key'"):
        cache.get_or_build(1, P, X, example_circuit_builder, 4)
    with pytest.raises(TypeError, match="'metadata'"):
        cache.get_or_build("s", P, X, example_circuit_builder, 4, [])


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_demonstration_runs_as_main(caplog):
    caplog.set_level(logging.INFO)  # run as a program, the module logs under "__main__": every logger
    np.random.seed(0)
    runpy.run_module("orvessa.ml.smart_circuit_cache", run_name="__main__")
    text = [r.getMessage() for r in caplog.records]
    assert "Simulating 20 circuits with same structure..." in text
    assert "  Hits: 19" in text and "- 19x faster than rebuilding (0.05ms vs 25ms per circuit)" in text


# --- a hit gives the circuit the builder would build ---------------------------------------------


def data_then_weights(params, data):
    """Encodes its input data (RY per feature), then one RZ per parameter."""
    gates = [{"gate": "ry", "target": i, "rotation": data[i]} for i in range(len(data))]
    gates += [{"gate": "rz", "target": i, "rotation": params[i]} for i in range(len(params))]
    return {"qubits": 4, "circuit": gates}


def interleaved(params, data):
    """Data and parameter angles interleaved, a phase from a parameter, two uses of one feature."""
    gates = []
    for i in range(2):
        gates.append({"gate": "ry", "target": i, "rotation": data[1 - i]})
        gates.append({"gate": "u", "target": i, "rotation": params[i], "phase": data[0]})
    return {"qubits": 2, "circuit": gates}


def computed(params, data):
    """Angles computed from the values (π·x, a product) and a constant: no slot copies one input."""
    return {
        "qubits": 2,
        "circuit": [
            {"gate": "ry", "target": 0, "rotation": np.pi * data[0]},
            {"gate": "rz", "target": 1, "rotation": params[0] * data[1]},
            {"gate": "rz", "target": 0, "rotation": 0.25},
        ],
    }


def bound_view(circuit):
    """The keys a bound circuit carries, with angles as floats: what a hit must reproduce."""
    keys = ("gate", "target", "rotation", "phase", "control", "targets")
    gates = [
        {key: (float(g[key]) if key in ("rotation", "phase") else g.get(key)) for key in keys if key in g}
        for g in circuit.get("circuit", [])
    ]
    for g in gates:
        g.setdefault("target", None)
    return gates


@pytest.mark.parametrize(
    "builder, n_params, n_data, template_hits",
    [
        # The first request's zeros equal every entry; the probe build tells the entries apart.
        (data_then_weights, 2, 2, 6),
        (interleaved, 2, 2, 6),
        (computed, 1, 2, 0),  # built every time: no template can say where its angles come from
        (example_circuit_builder, 4, 4, 6),
    ],
)
def test_every_request_gets_the_circuit_its_builder_builds(builder, n_params, n_data, template_hits):
    rng = np.random.default_rng(7)
    cache = SmartCircuitCache()
    requests = [(np.zeros(n_params), np.zeros(n_data))]  # equal values: no slot is placed yet
    requests += [(rng.normal(size=n_params), rng.normal(size=n_data)) for _ in range(6)]
    requests.append(requests[3])
    for params, data in requests:
        got = cache.get_or_build("layer", params, data, builder, 4)
        assert bound_view(got) == bound_view(builder(params, data))
    assert cache.bound_hits == 1 and cache.template_hits == template_hits


def test_data_slots_are_filled_from_the_data():
    cache = SmartCircuitCache()
    build = CountingBuilder(data_then_weights)
    cache.get_or_build("enc", np.array([0.1, 0.2]), np.array([0.3, 0.4]), build, 4)
    bound = cache.get_or_build("enc", np.array([0.5, 0.7]), np.array([0.9, 1.3]), build, 4)
    assert len(build.calls) == 2 and cache.template_hits == 1
    assert [g["rotation"] for g in bound["circuit"]] == [0.9, 1.3, 0.5, 0.7]


def test_the_split_between_parameters_and_data_is_part_of_the_key():
    cache = SmartCircuitCache()
    first = cache.get_or_build("s", np.array([1.0, 2.0]), np.array([3.0]), data_then_weights, 4)
    second = cache.get_or_build("s", np.array([1.0]), np.array([2.0, 3.0]), data_then_weights, 4)
    assert [g["gate"] for g in first["circuit"]] == ["ry", "rz", "rz"]
    assert [g["gate"] for g in second["circuit"]] == ["ry", "ry", "rz"]
    assert cache.bound_hits == 0


def test_values_are_keyed_to_the_last_digit():
    cache = SmartCircuitCache()
    x = np.array([0.0])
    cache.get_or_build("s", np.array([0.1, 0.2, 0.3, 0.1234561]), x, example_circuit_builder, 4)
    bound = cache.get_or_build("s", np.array([0.1, 0.2, 0.3, 0.1234564]), x, example_circuit_builder, 4)
    assert bound["circuit"][3]["rotation"] == 0.1234564 and cache.bound_hits == 0


def reflected(params, data):
    """An angle computed from a parameter (π − p) next to a copied feature."""
    return {
        "qubits": 1,
        "circuit": [
            {"gate": "ry", "target": 0, "rotation": np.pi - params[0]},
            {"gate": "rz", "target": 0, "rotation": data[0]},
        ],
    }


def test_a_computed_angle_that_equals_an_input_at_first_is_not_bound_from_it():
    """At p = π/2 the computed angle π − p equals p: the template must not take it for a copy of p."""
    cache = SmartCircuitCache()
    requests = [(np.array([np.pi / 2]), np.array([0.4])), (np.array([0.3]), np.array([0.8]))]
    requests += [(np.array([1.1]), np.array([0.2]))]
    for params, data in requests:
        got = cache.get_or_build("r", params, data, reflected, 1)
        assert bound_view(got) == bound_view(reflected(params, data))


def test_a_new_template_is_probed_once_with_moved_values():
    cache = SmartCircuitCache()
    build = CountingBuilder()
    cache.get_or_build("s", P, X, build, 4)
    (_, _), (probe_params, probe_data) = build.calls
    assert np.all(probe_params != P) and np.allclose(probe_params, P, atol=0.01)
    assert np.all(probe_data != X) and np.allclose(probe_data, X, atol=0.01)
    assert cache.template_cache["s", (4,), (2,)].bindable

    def picky(params, data):
        if not np.array_equal(data, np.round(data)):
            raise ValueError("whole numbers only")
        return example_circuit_builder(params, data)

    for params in (P, P * 2):
        got = cache.get_or_build("picky", params, X, picky, 4)  # the probe fails: built every time
        assert got == example_circuit_builder(params, X)
    assert cache.template_hits == 0 and not cache.template_cache["picky", (4,), (2,)].bindable
