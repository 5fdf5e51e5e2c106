import math

import numpy as np
import pytest

from orvessa.core.entanglement_registry import EntangledGroup, EntanglementRegistry


@pytest.fixture
def registry():
    """g1 = {a, b, c} at the default 0.85, g2 = {c, d} at 0.4."""
    registry = EntanglementRegistry()
    registry.create_entangled_group("g1", ["a", "b", "c"])
    registry.create_entangled_group("g2", ["c", "d"], 0.4)
    return registry


def tables(registry):
    return (
        {k: (set(g.entity_ids), g.correlation_strength) for k, g in registry.groups.items()},
        {k: set(v) for k, v in registry.entity_to_groups.items()},
    )


def test_groups_and_index(registry):
    assert registry.get_group("g1") == EntangledGroup("g1", {"a", "b", "c"}, 0.85, {})
    assert registry.entity_to_groups == {"a": {"g1"}, "b": {"g1"}, "c": {"g1", "g2"}, "d": {"g2"}}
    assert sorted(registry.get_entangled_partners("c")) == ["a", "b", "d"]
    assert sorted(registry.get_entangled_partners("a")) == ["b", "c"]
    assert sorted(g.group_id for g in registry.get_groups_for_entity("c")) == ["g1", "g2"]
    assert (
        registry.get_groups_for_entity("c")[0]
        is registry.groups[registry.get_groups_for_entity("c")[0].group_id]
    )


@pytest.mark.parametrize(
    ("a", "b", "expected"),
    [("a", "c", 0.85), ("c", "d", 0.4), ("c", "c", 0.85), ("a", "d", None), ("x", "a", None)],
)
def test_correlation_is_the_strongest_shared_group(registry, a, b, expected):
    assert registry.measure_correlation(a, b) == expected


def test_update_returns_partners_and_changes_nothing(registry):
    before = tables(registry)
    assert sorted(registry.update_entity("c", np.ones(3))) == ["a", "b", "d"]
    assert registry.update_entity("zz", None) == []
    assert tables(registry) == before


def test_unknown_entities_have_nothing(registry):
    assert registry.get_entangled_partners("zz") == []
    assert registry.get_groups_for_entity("zz") == []
    assert registry.get_group("nope") is None


@pytest.mark.parametrize(("strength", "stored"), [(0, 0.0), (1, 1.0), (0.5, 0.5), (np.float32(0.25), 0.25)])
def test_strengths_at_the_bounds_are_accepted(strength, stored):
    group = EntanglementRegistry().create_entangled_group("g", ["a"], strength)
    assert group.correlation_strength == stored and type(group.correlation_strength) is float


@pytest.mark.parametrize("strength", [-0.01, 1.01, math.nan])
def test_strengths_out_of_range_change_nothing(registry, strength):
    before = tables(registry)
    with pytest.raises(ValueError, match="^Correlation strength must be between 0 and 1$"):
        registry.create_entangled_group("g3", ["a"], strength)
    assert tables(registry) == before


@pytest.mark.parametrize(
    ("args", "name"),
    [
        (("g3", ("a", "b")), "entity_ids"),
        ((3, ["a"]), "group_id"),
        (("g3", ["a"], "high"), "correlation_strength"),
        ((None, ["a"]), "group_id"),
    ],
)
def test_wrong_kinds_are_refused_before_anything_changes(registry, args, name):
    before = tables(registry)
    with pytest.raises(TypeError, match=f"Argument '{name}'"):
        registry.create_entangled_group(*args)
    assert tables(registry) == before


@pytest.mark.parametrize(
    "call",
    [
        lambda r: r.get_entangled_partners(1),
        lambda r: r.measure_correlation("a", None),
        lambda r: r.add_entity_to_group("g1", b"x"),
        lambda r: r.remove_entity_from_group(["g1"], "a"),
        lambda r: r.get_group(1.0),
        lambda r: r.update_entity(None, None),
    ],
)
def test_identifiers_must_be_text(registry, call):
    with pytest.raises(TypeError, match="expected str"):
        call(registry)


def test_duplicates_count_once():
    registry = EntanglementRegistry()
    registry.create_entangled_group("g", ["a", "a", "b"])
    assert registry.groups["g"].entity_ids == {"a", "b"}
    assert registry.entity_to_groups["a"] == {"g"}


def test_add_entity(registry):
    with pytest.raises(ValueError, match="^Group g9 does not exist$"):
        registry.add_entity_to_group("g9", "a")
    registry.add_entity_to_group("g2", "e")
    assert registry.groups["g2"].entity_ids == {"c", "d", "e"}
    assert registry.entity_to_groups["e"] == {"g2"}
    before = tables(registry)
    registry.add_entity_to_group("g2", "e")
    assert tables(registry) == before


def test_removing_the_last_member_deletes_group_and_entry(registry):
    registry.remove_entity_from_group("g2", "d")
    assert "d" not in registry.entity_to_groups
    registry.remove_entity_from_group("g2", "c")
    assert registry.get_group("g2") is None
    assert registry.entity_to_groups["c"] == {"g1"}


def test_removing_unknown_identifiers_raises_nothing(registry):
    before = tables(registry)
    registry.remove_entity_from_group("g9", "zz")
    registry.remove_entity_from_group("g1", "zz")
    assert tables(registry) == before
    # A group identifier missing from the groups still leaves the entity's index entry.
    registry.entity_to_groups["a"].add("ghost")
    registry.remove_entity_from_group("ghost", "a")
    assert registry.entity_to_groups["a"] == {"g1"}


def test_an_empty_group_lasts_until_a_removal_on_it():
    registry = EntanglementRegistry()
    registry.create_entangled_group("empty", [])
    assert registry.get_group("empty") is not None
    registry.remove_entity_from_group("empty", "anyone")
    assert registry.get_group("empty") is None


def test_recreating_a_group_drops_it_from_former_members(registry):
    group = registry.create_entangled_group("g1", ["b", "e"], 0.9)
    assert registry.groups["g1"] is group
    assert registry.entity_to_groups == {"b": {"g1"}, "c": {"g2"}, "d": {"g2"}, "e": {"g1"}}
    assert "a" not in registry.entity_to_groups
    assert sorted(registry.get_entangled_partners("c")) == ["d"]
    assert registry.measure_correlation("b", "e") == 0.9
    assert registry.measure_correlation("a", "b") is None
