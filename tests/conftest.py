"""Shared test helpers.

- ``ORVESSA_FORBID_SKIPS=1`` (set by ``make test``) turns every skipped test into a failure, so a kit
  missing from the install shows as a red run rather than as untested code.
- ``unitary_tools``: random circuits (with and without controls) and independent NumPy references
  for their unitaries and states (``support.circuits``; ``tests`` is on the import path).
- ``logs`` and ``clock``: a test module that uses them names the module under test in ``MODULE``
  (its dotted path, which is also the name of that module's logger).
- ``postgres`` and ``mlflow_tracking``: a throwaway PostgreSQL cluster and a real ``mlflow server``
  on 127.0.0.1 (``support.servers``), one each per session, stopped at the end; the tracking
  server starts right after collection when a chosen test needs it. A server that cannot start
  fails the tests that need it, with its log.
"""

import logging
import os
import sys

import pytest

from support import circuits, servers


def _forbid_skips() -> bool:
    return os.environ.get("ORVESSA_FORBID_SKIPS") == "1"


def _as_failure(report) -> None:
    reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else report.longrepr
    report.outcome = "failed"
    report.longrepr = f"skipped while ORVESSA_FORBID_SKIPS=1: {reason}"


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.skipped and _forbid_skips():
        _as_failure(report)


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    outcome = yield
    report = outcome.get_result()
    if report.skipped and _forbid_skips():
        _as_failure(report)


@pytest.fixture
def unitary_tools():
    """The helpers of ``support.circuits`` under short names."""

    class Tools:
        reference = staticmethod(circuits.reference_unitary)
        reference_state = staticmethod(circuits.reference_state)
        operator = staticmethod(circuits.gate_operator)
        same = staticmethod(circuits.equal_up_to_phase)
        circuit = staticmethod(circuits.random_circuit)
        convertible = circuits.CONVERTIBLE
        controllable = circuits.CONTROLLABLE
        controlled_circuit = staticmethod(circuits.random_controlled_circuit)
        controlled_gate = staticmethod(circuits.random_controlled_gate)
        engine = staticmethod(circuits.engine_unitary)

    return Tools


class ModuleLog:
    """What the logger of the module under test wrote during a test, captured from debug level up."""

    def __init__(self, caplog: pytest.LogCaptureFixture, name: str) -> None:
        self._caplog = caplog
        self.name = name

    def records(self, level: int | None = None) -> list[logging.LogRecord]:
        """The records in order, all of them or those of one level only."""
        return [
            r for r in self._caplog.records if r.name == self.name and (level is None or r.levelno == level)
        ]

    def messages(self, level: int | None = None) -> list[str]:
        """The messages in order, all of them or those of one level only."""
        return [r.getMessage() for r in self.records(level)]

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


@pytest.fixture(scope="session")
def postgres():
    with servers.postgres_server() as server:
        yield server


# The tracking server takes seconds to start: once the tests are chosen, it is started when any of
# them needs it, and comes up while the tests before that one run.
_early_servers: dict[str, servers.MlflowServer] = {}


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(items):
    if any("mlflow_tracking" in getattr(item, "fixturenames", ()) for item in items):
        _early_servers.setdefault("mlflow", servers.MlflowServer())


def pytest_sessionfinish(session):
    early = _early_servers.pop("mlflow", None)
    if early is not None:  # started but never used
        early.stop()


@pytest.fixture(scope="session")
def mlflow_tracking():
    server = _early_servers.pop("mlflow", None) or servers.MlflowServer()
    try:
        server.wait_ready()
        yield server
    finally:
        server.stop()
