"""Named groups of related entity identifiers, each with a correlation strength in [0, 1].

``entity_to_groups`` indexes every entity to the groups that list it; an entity has an entry only
while it belongs to some group.
"""

from __future__ import annotations

import numbers
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from orvessa._checks import checked

__all__ = ["EntangledGroup", "EntanglementRegistry"]


@dataclass
class EntangledGroup:
    group_id: str
    entity_ids: set[str]
    correlation_strength: float
    metadata: dict[str, Any] = field(default_factory=dict)


class EntanglementRegistry:
    """In-memory groups and the entity index; returned records are the stored ones."""

    def __init__(self) -> None:
        self.groups: dict[str, EntangledGroup] = {}
        self.entity_to_groups: dict[str, set[str]] = {}

    @checked(correlation_strength=numbers.Real, group_id=str, entity_ids=list)
    def create_entangled_group(
        self, group_id: str, entity_ids: list[str], correlation_strength: float = 0.85
    ) -> EntangledGroup:
        """Stores a new group, replacing one of the same identifier (its former members leave it)."""
        if not 0.0 <= correlation_strength <= 1.0:
            raise ValueError("Correlation strength must be between 0 and 1")
        members = set(entity_ids)
        previous = self.groups.get(group_id)
        if previous is not None:
            for entity_id in previous.entity_ids:
                self._unindex(entity_id, group_id)
        group = EntangledGroup(group_id, members, correlation_strength, {})
        self.groups[group_id] = group
        for entity_id in entity_ids:
            self.entity_to_groups.setdefault(entity_id, set()).add(group_id)
        return group

    def _unindex(self, entity_id: str, group_id: str) -> None:
        """Drops a group from an entity's index entry, and the entry once it is empty."""
        entry = self.entity_to_groups.get(entity_id)
        if entry is not None:
            entry.discard(group_id)
            if not entry:
                del self.entity_to_groups[entity_id]

    def _partners(self, entity_id: str) -> list[str]:
        partners: set[str] = set()
        for group_id in self.entity_to_groups.get(entity_id, ()):
            partners.update(self.groups[group_id].entity_ids)
        partners.discard(entity_id)
        return list(partners)

    @checked(entity_id=str)
    def update_entity(self, entity_id: str, new_data: np.ndarray) -> list[str]:
        """The entity's partners, who would see the update; ``new_data`` is not kept."""
        return self._partners(entity_id)

    @checked(entity_id=str)
    def get_entangled_partners(self, entity_id: str) -> list[str]:
        """Members of the entity's groups other than itself, each once, in no set order."""
        return self._partners(entity_id)

    @checked(entity_a=str, entity_b=str)
    def measure_correlation(self, entity_a: str, entity_b: str) -> float | None:
        """The strongest correlation of a group holding both, or none when they share no group."""
        shared = self.entity_to_groups.get(entity_a, set()) & self.entity_to_groups.get(entity_b, set())
        if not shared:
            return None
        strongest = 0.0
        for group_id in shared:
            strength = self.groups[group_id].correlation_strength
            if strength > strongest:
                strongest = strength
        return float(strongest)

    @checked(group_id=str, entity_id=str)
    def add_entity_to_group(self, group_id: str, entity_id: str) -> None:
        group = self.groups.get(group_id)
        if group is None:
            raise ValueError(f"Group {group_id} does not exist")
        group.entity_ids.add(entity_id)
        self.entity_to_groups.setdefault(entity_id, set()).add(group_id)

    @checked(group_id=str, entity_id=str)
    def remove_entity_from_group(self, group_id: str, entity_id: str) -> None:
        """Never raises for identifiers that are not stored; a group left without members is deleted."""
        group = self.groups.get(group_id)
        if group is not None:
            group.entity_ids.discard(entity_id)
            if not group.entity_ids:
                del self.groups[group_id]
        self._unindex(entity_id, group_id)

    @checked(group_id=str)
    def get_group(self, group_id: str) -> EntangledGroup | None:
        return self.groups.get(group_id)

    @checked(entity_id=str)
    def get_groups_for_entity(self, entity_id: str) -> list[EntangledGroup]:
        return [
            self.groups[group_id]
            for group_id in self.entity_to_groups.get(entity_id, ())
            if group_id in self.groups
        ]
