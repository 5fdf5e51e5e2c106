"""Fixtures shared by the ml tests.

A test module that uses them names the module under test in ``MODULE`` (its dotted path, which is
also the name of that module's logger).
"""

import logging
import sys

import pytest

from orvessa.backends.backend_manager import BackendManager, MockQuantumBackend


class ModuleLog:
    """What the logger of the module under test wrote during a test, captured from debug level up."""

    def __init__(self, caplog: pytest.LogCaptureFixture, name: str) -> None:
        self._caplog = caplog
        self.name = name

    def messages(self, level: int | None = None) -> list[str]:
        """The messages in order, all of them or those of one level only."""
        return [
            r.getMessage()
            for r in self._caplog.records
            if r.name == self.name and (level is None or r.levelno == level)
        ]

    def clear(self) -> None:
        self._caplog.clear()


@pytest.fixture
def logs(request: pytest.FixtureRequest, caplog: pytest.LogCaptureFixture) -> ModuleLog:
    name = request.module.MODULE
    caplog.set_level(logging.DEBUG, logger=name)
    return ModuleLog(caplog, name)


class Clock:
    """Stands in for the ``time`` module: the wall clock moves only when a test moves ``now``."""

    def __init__(self, now: float) -> None:
        self.now = now

    def time(self) -> float:
        return self.now


@pytest.fixture
def clock(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> Clock:
    """Replaces the ``time`` module that the module under test reads, starting at 1000.0 s."""
    fake = Clock(1000.0)
    monkeypatch.setattr(sys.modules[request.module.MODULE], "time", fake)
    return fake


@pytest.fixture
def manager() -> BackendManager:
    """A manager whose only backend, and default, is a 12-qubit mock named "mock"."""
    manager = BackendManager()
    manager.register_backend("mock", MockQuantumBackend(name="mock", max_qubits=12))
    return manager
