import asyncio
import gc
import logging
import math
import sys
import threading
import types
import warnings
from datetime import datetime

import pytest

from orvessa.backends import enhanced_manager
from orvessa.backends.enhanced_manager import (
    BackendHealth,
    BackendRegistry,
    BackendStatus,
    EnhancedBackendManager,
    create_enhanced_manager,
)
from orvessa.backends.quantum_backend_interface import BackendType
from support.settings_table import check_setting

MODULE = "orvessa.backends.enhanced_manager"


class Capabilities:
    def __init__(self, max_qubits=20, backend_type=BackendType.SIMULATOR):
        self.max_qubits = max_qubits
        self.backend_type = backend_type


class Plain:
    """A backend with only ``get_capabilities`` and ``close``; counts its calls."""

    def __init__(self, **config):
        self.config = config
        self.closed = 0
        self.capability_calls = 0

    def get_capabilities(self):
        self.capability_calls += 1
        return Capabilities()

    def close(self):
        self.closed += 1


def probed(**operations):
    """A backend offering exactly the given operations (name -> callable or value)."""
    backend = types.SimpleNamespace()
    for name, value in operations.items():
        setattr(backend, name, value)
    return backend


def raising(error):
    def operation():
        raise error

    return operation


@pytest.fixture
def manager():
    made = EnhancedBackendManager()
    yield made
    made.stop_health_monitoring()


def test_a_new_manager_is_empty_and_logs_once(logs):
    made = EnhancedBackendManager(health_check_interval=7.9)
    assert (made.registry, made.health_check_interval) == ({}, 7)
    assert made._health_monitor_thread is None and made._monitoring_active is False
    assert logs.messages() == ["EnhancedBackendManager initialized"]


@pytest.mark.parametrize("status", list(BackendStatus))
def test_only_healthy_and_degraded_are_available(status):
    health = BackendHealth(status, datetime.now(), 0.0, 1.0, 0, 0)
    assert health.is_available() is (status in (BackendStatus.HEALTHY, BackendStatus.DEGRADED))
    assert status != status.value and health.message == ""
    assert BackendRegistry("x").is_loaded() is False and BackendRegistry("x", backend_instance=0).is_loaded()


def test_registration_kinds(manager, logs):
    config = {"depth": 3}
    manager.register_backend_class("cls", Plain, config=config, metadata={}, auto_load=0, priority=2.7)
    manager.register_backend_module("mod", "some.module", priority=-2.7)
    manager.register_backend_instance("live", Plain(), metadata={"site": "lab"})
    cls, mod, live = manager.registry["cls"], manager.registry["mod"], manager.registry["live"]
    assert (cls.priority, cls.auto_load, mod.priority) == (2, False, -2)
    assert cls.config is config and cls.metadata == {} and mod.config == {}
    assert [e.health.status for e in (cls, mod, live)] == [
        BackendStatus.UNKNOWN,
        BackendStatus.UNKNOWN,
        BackendStatus.HEALTHY,  # probed at once through get_capabilities
    ]
    assert not cls.is_loaded() and not mod.is_loaded() and live.is_loaded()
    assert mod.factory_function.args == ("some.module", "create_backend", None)
    assert logs.messages() == [
        "Registered backend class: cls (priority=2)",
        "Registered backend module: mod from some.module",
        "Registered backend instance: live",
    ]
    for call in (
        lambda: manager.register_backend_class("p", Plain, priority="3"),
        lambda: manager.register_backend_class(3, Plain),
        lambda: manager.register_backend_module("m", "a.b", config=[("k", 1)]),
    ):
        with pytest.raises(TypeError):
            call()
    assert list(manager.registry) == ["cls", "mod", "live"]


def test_registering_a_name_again_replaces_it_in_place(manager):
    first = Plain()
    manager.register_backend_instance("a", first)
    manager.register_backend_class("b", Plain)
    manager.update_backend_stats("a", False)
    manager.register_backend_class("a", Plain)
    assert list(manager.registry) == ["a", "b"] and manager.registry["a"].backend_instance is None
    assert manager.registry["a"].health.error_count == 0 and first.closed == 0
    manager.unregister_backend("a")
    manager.register_backend_class("a", Plain)
    assert list(manager.registry) == ["b", "a"]


def test_loading_by_class_and_by_module(manager, logs, monkeypatch):
    factory_module = types.ModuleType("fake_backends")
    factory_module.create_backend = lambda **config: Plain(**config)
    monkeypatch.setitem(sys.modules, "fake_backends", factory_module)
    manager.register_backend_class("bare", Plain)
    manager.register_backend_class("configured", Plain, config={"depth": 3})
    manager.register_backend_module("mod", "fake_backends")
    manager.register_backend_module("mod_cfg", "fake_backends", config={"noise": 0.1})
    loaded = {name: manager.load_backend(name) for name in manager.registry}
    assert [b.config for b in loaded.values()] == [{}, {"depth": 3}, {}, {"noise": 0.1}]
    assert manager.registry["bare"].health.status is BackendStatus.HEALTHY
    assert "Loading backend: mod" in logs.messages() and "Successfully loaded backend: mod" in logs.messages()
    logs.clear()
    assert manager.get_backend("bare") is loaded["bare"] and manager.load_backend("bare") is loaded["bare"]
    assert logs.messages() == [] and loaded["bare"].capability_calls == 1


def test_a_failed_load_marks_offline_and_can_be_retried(manager, logs):
    attempts = []

    def flaky(**config):
        attempts.append(config)
        if len(attempts) == 1:
            raise OSError("device busy")
        return Plain()

    manager.register_backend_class("flaky", flaky)
    manager.update_backend_stats("flaky", True)
    with pytest.raises(RuntimeError, match="^Failed to load backend flaky: device busy$") as caught:
        manager.get_backend("flaky")
    entry = manager.registry["flaky"]
    assert isinstance(caught.value.__cause__, OSError)
    assert (entry.health.status, entry.health.message, entry.is_loaded()) == (
        BackendStatus.OFFLINE,
        "device busy",
        False,
    )
    assert entry.health.total_requests == 1 and "Failed to load backend flaky: device busy" in logs.messages()
    assert isinstance(manager.load_backend("flaky"), Plain)  # the lock was released
    with pytest.raises(ValueError, match="Backend 'nope' not registered"):
        manager.load_backend("nope")


def test_a_module_without_the_factory_logs_twice(manager, logs):
    manager.register_backend_module("m", "orvessa.backends.enhanced_manager", factory_function="missing")
    with pytest.raises(RuntimeError, match="^Failed to load backend m: .*missing"):
        manager.load_backend("m")
    errors = logs.messages(logging.ERROR)
    assert errors[0].startswith("Failed to load backend from orvessa.backends.enhanced_manager.missing: ")
    assert errors[1].startswith("Failed to load backend m: ")


def test_an_unloaded_instance_cannot_be_loaded_again(manager):
    manager.register_backend_instance("live", Plain())
    manager.unload_backend("live")
    with pytest.raises(
        RuntimeError, match="^Failed to load backend live: No backend_class or factory_function for live$"
    ):
        manager.get_backend("live")
    with pytest.raises(RuntimeError, match="Backend 'live' not loaded"):
        manager.get_backend("live", auto_load=False)


@pytest.mark.parametrize(
    ("operations", "status", "message", "timed", "warned"),
    [
        (
            {"health_check": lambda: True, "is_available": lambda: False},
            BackendStatus.HEALTHY,
            "Health check passed",
            True,
            False,
        ),
        ({"health_check": lambda: 0}, BackendStatus.UNHEALTHY, "Health check failed", False, False),
        ({"is_available": lambda: True}, BackendStatus.HEALTHY, "old", True, False),
        ({"is_available": lambda: False}, BackendStatus.OFFLINE, "old", False, False),
        ({"get_capabilities": lambda: None}, BackendStatus.HEALTHY, "old", True, False),
        ({}, BackendStatus.HEALTHY, "old", True, False),
        ({"is_available": raising(OSError("link down"))}, BackendStatus.UNHEALTHY, "link down", False, True),
        ({"health_check": 5}, BackendStatus.UNHEALTHY, "'int' object is not callable", False, True),
    ],
)
def test_probe_outcomes(manager, logs, operations, status, message, timed, warned):
    manager.register_backend_class("b", Plain)
    entry = manager.registry["b"]
    entry.backend_instance = probed(**operations)
    entry.health.message, entry.health.response_time = "old", 9.0
    before = entry.health.last_check
    manager._check_backend_health("b")
    assert (entry.health.status, entry.health.message) == (status, message)
    assert (entry.health.response_time != 9.0) is timed and entry.health.last_check >= before
    assert logs.messages(logging.WARNING) == ([f"Health check failed for b: {message}"] if warned else [])


def test_probing_an_unloaded_entry_sets_offline_only(manager):
    manager.register_backend_class("b", Plain)
    entry = manager.registry["b"]
    before = entry.health.last_check
    manager._check_backend_health("b")
    manager._check_backend_health("unregistered")
    assert entry.health.status is BackendStatus.OFFLINE and entry.health.last_check == before


def test_reported_statistics_follow_the_moving_averages(manager):
    manager.register_backend_instance("b", Plain())
    health = manager.registry["b"].health
    rates, statuses = [], []
    for _ in range(7):
        manager.update_backend_stats("b", False)
        rates.append(health.success_rate)
        statuses.append(health.status)
    assert rates == pytest.approx([0.9, 0.81, 0.729, 0.6561, 0.59049, 0.531441, 0.4782969])
    assert statuses[1] is BackendStatus.HEALTHY and statuses[2] is BackendStatus.DEGRADED
    assert statuses[6] is BackendStatus.UNHEALTHY
    manager.update_backend_stats("b", True, execution_time=2)
    assert health.success_rate == pytest.approx(0.53046721) and health.status is BackendStatus.DEGRADED
    health.response_time = 0.0
    for _ in range(3):
        manager.update_backend_stats("b", True, 2.0)
    assert health.response_time == pytest.approx(0.542)
    manager.update_backend_stats("b", 1)
    assert health.response_time == pytest.approx(0.542) and (health.total_requests, health.error_count) == (
        12,
        7,
    )
    while health.success_rate < 0.8:
        manager.update_backend_stats("b", True)
    assert health.status is BackendStatus.DEGRADED  # only a probe sets HEALTHY again
    manager._check_backend_health("b")
    manager.update_backend_stats("b", True)
    assert health.status is BackendStatus.HEALTHY
    manager.update_backend_stats("nope", True)
    with pytest.raises(TypeError, match="execution_time"):
        manager.update_backend_stats("b", True, "2")


def test_healthy_selection_by_priority_then_success_rate(manager, logs):
    for name, priority, rate in [
        ("slow", 100, 0.99),
        ("cheap", 10, 0.85),
        ("tie_a", 10, 0.85),
        ("low", 1, 0.7),
    ]:
        manager.register_backend_instance(name, Plain(), priority=priority)
        manager.registry[name].health.success_rate = rate
    assert manager.get_healthy_backend() is manager.registry["cheap"].backend_instance
    assert "Selected healthy backend: cheap (priority=10, success_rate=0.85)" in logs.messages()
    assert manager.get_healthy_backend("", min_success_rate=0.7) is manager.registry["low"].backend_instance
    manager.registry["tie_a"].health.success_rate = 0.9
    assert manager.get_healthy_backend(None) is manager.registry["tie_a"].backend_instance
    assert (
        manager.get_healthy_backend("low", min_success_rate=0.7) is manager.registry["low"].backend_instance
    )
    with pytest.raises(RuntimeError, match="^Backend 'low' success rate too low: 0.70$"):
        manager.get_healthy_backend("low")
    manager.registry["slow"].health.status = BackendStatus.UNHEALTHY
    with pytest.raises(RuntimeError, match=r"^Backend 'slow' is not healthy \(status=unhealthy\)$"):
        manager.get_healthy_backend("slow")
    with pytest.raises(ValueError, match="Backend 'x' not registered"):
        manager.get_healthy_backend("x")


def test_unloaded_backends_are_chosen_only_once_known(manager):
    manager.register_backend_class("a", Plain)
    manager.register_backend_class("b", Plain)
    with pytest.raises(RuntimeError, match="^No healthy backends available$"):
        manager.get_healthy_backend()
    manager.registry["b"].health.status = BackendStatus.DEGRADED
    chosen = manager.get_healthy_backend()
    assert chosen is manager.registry["b"].backend_instance and isinstance(chosen, Plain)


def test_listing(manager):
    manager.register_backend_class("idle", Plain, metadata={"site": "lab"})
    manager.register_backend_instance("live", Plain())
    manager.register_backend_instance("odd", probed(get_capabilities=lambda: Capabilities(5, "custom-kind")))
    manager.register_backend_instance("broken", probed(get_capabilities=raising(OSError("no"))))
    listed = manager.list_backends()
    assert [item["name"] for item in listed] == ["idle", "live", "odd", "broken"]
    idle, live, odd, broken = listed
    assert list(idle) == ["name", "loaded", "priority", "auto_load", "metadata", "health"]
    assert idle["metadata"] == {"site": "lab"} and idle["loaded"] is False
    assert list(idle["health"]) == [
        "status",
        "last_check",
        "response_time",
        "success_rate",
        "error_count",
        "total_requests",
        "message",
    ]
    assert idle["health"]["status"] == "unknown"
    assert datetime.fromisoformat(idle["health"]["last_check"]) == manager.registry["idle"].health.last_check
    assert (live["max_qubits"], live["backend_type"]) == (20, "simulator")
    assert (odd["max_qubits"], odd["backend_type"]) == (5, "custom-kind")
    assert "max_qubits" not in broken and broken["health"]["status"] == "unhealthy"


def test_unloading_closes_and_a_failing_close_is_logged(manager, logs):
    backend = Plain()
    manager.register_backend_instance("a", backend)
    manager.register_backend_instance("b", probed(close=raising(OSError("stuck"))))
    manager.unload_backend("a")
    manager.unload_backend("a")
    manager.unload_backend("b")
    manager.unload_backend("nope")
    assert backend.closed == 1
    for name in "ab":
        assert manager.registry[name].backend_instance is None
        assert manager.registry[name].health.status is BackendStatus.OFFLINE
    assert logs.messages(logging.WARNING) == ["Error closing backend b: stuck"]
    assert logs.messages(logging.INFO)[-2:] == ["Unloaded backend: a", "Unloaded backend: b"]


class CoroutineBackend:
    def __init__(self, fail=None):
        self.fail = fail
        self.closed = threading.Event()

    async def close(self):
        await asyncio.sleep(0)
        self.closed.set()
        if self.fail:
            raise self.fail


def test_a_coroutine_close_runs_to_completion_without_a_running_loop(manager, logs):
    good, bad = CoroutineBackend(), CoroutineBackend(fail=OSError("socket gone"))
    manager.register_backend_instance("good", good)
    manager.register_backend_instance("bad", bad)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        manager.shutdown()
        gc.collect()
    assert good.closed.is_set() and bad.closed.is_set()
    assert not [w for w in caught if "never awaited" in str(w.message)]
    assert logs.messages(logging.WARNING) == ["Error closing backend bad: socket gone"]


class HungBackend:
    """A coroutine ``close`` that never finishes on its own."""

    def __init__(self):
        self.cancelled = threading.Event()

    async def close(self):
        try:
            await asyncio.sleep(3600)
        finally:
            self.cancelled.set()


def test_a_coroutine_close_on_a_running_loop_ends_before_the_call_returns(manager, logs, monkeypatch):
    monkeypatch.setattr(enhanced_manager, "_CLOSE_WAIT_SECONDS", 0.2)
    good, bad, hung = CoroutineBackend(), CoroutineBackend(fail=OSError("socket gone")), HungBackend()
    last = CoroutineBackend()
    for name, backend in [("good", good), ("bad", bad), ("hung", hung), ("last", last)]:
        manager.register_backend_instance(name, backend)

    async def main():
        manager.unload_backend("good")
        assert good.closed.is_set()
        manager.unregister_backend("bad")
        assert bad.closed.is_set()
        manager.shutdown()  # the last statement: asyncio.run cancels whatever is still scheduled

    asyncio.run(main())
    assert last.closed.is_set() and hung.cancelled.wait(30)
    assert list(manager.registry) == ["good", "hung", "last"]
    assert logs.messages(logging.WARNING) == [
        "Error closing backend bad: socket gone",
        "Error closing backend hung: close did not finish within 0.2 s",
    ]


def test_unregister_and_shutdown(manager, logs):
    manager.register_backend_class("idle", Plain)
    manager.register_backend_instance("live", Plain())
    manager.unregister_backend("nope")
    assert "nope" not in " ".join(logs.messages())
    manager.start_health_monitoring(interval=3600)
    manager.shutdown()
    assert manager._monitoring_active is False and list(manager.registry) == ["idle", "live"]
    assert [(i["loaded"], i["health"]["status"]) for i in manager.list_backends()] == [
        (False, "unknown"),
        (False, "offline"),
    ]
    assert "Shutting down EnhancedBackendManager" in logs.messages()
    manager.unregister_backend("live")
    assert list(manager.registry) == ["idle"] and "Unregistered backend: live" in logs.messages()


class Gated:
    """A backend whose health check waits for the test and records the threads that probed it."""

    def __init__(self):
        self.gate = threading.Event()
        self.entered = threading.Event()
        self.threads = []

    def health_check(self):
        self.threads.append(threading.current_thread())
        self.entered.set()
        return self.gate.wait(timeout=30)


def test_monitoring_sweeps_at_once_and_stops_at_once(manager, logs):
    backend = Gated()
    backend.gate.set()
    manager.register_backend_instance("g", backend)
    backend.threads.clear()
    backend.entered.clear()
    manager.start_health_monitoring(interval=0)  # 0 selects the configured 60 s
    assert backend.entered.wait(30) and manager._monitoring_active
    manager.start_health_monitoring()
    thread = manager._health_monitor_thread
    manager.stop_health_monitoring()
    manager.stop_health_monitoring()
    assert not thread.is_alive() and thread.daemon and backend.threads == [thread]
    assert logs.messages(logging.WARNING) == ["Health monitoring already active"]
    assert "Health monitoring started (interval=60s)" in logs.messages()
    assert logs.messages().count("Health monitoring stopped") == 2  # the thread's line and the stop's


@pytest.mark.parametrize(("configured", "given"), [(60, -5), (0, None)])
def test_an_interval_of_zero_or_less_disables_monitoring(logs, configured, given):
    made = EnhancedBackendManager(health_check_interval=configured)
    made.start_health_monitoring(given)
    assert made._health_monitor_thread is None and made._monitoring_active is False
    assert "Health monitoring disabled (interval <= 0)" in logs.messages()


def test_a_monitor_thread_that_outlives_its_stop_never_sweeps_beside_the_next(manager, monkeypatch):
    monkeypatch.setattr(enhanced_manager, "_STOP_WAIT_SECONDS", 0.01)
    backend, after = Gated(), Gated()
    backend.gate.set()
    after.gate.set()
    manager.register_backend_instance("g", backend)
    manager.register_backend_instance("after", after)
    backend.gate.clear()
    for probed_backend in (backend, after):
        probed_backend.threads.clear()
    backend.entered.clear()
    after.entered.clear()
    manager.start_health_monitoring(interval=3600)
    assert backend.entered.wait(30)
    old = manager._health_monitor_thread
    manager.stop_health_monitoring()  # the old thread is still inside its probe of "g"
    manager.start_health_monitoring(interval=3600)
    new = manager._health_monitor_thread
    backend.gate.set()
    old.join(30)
    assert after.entered.wait(30)  # the new run's sweep reaches "after" before it is stopped
    manager.stop_health_monitoring()
    new.join(30)
    assert not old.is_alive() and not new.is_alive()
    assert backend.threads.count(old) == 1 and backend.threads.count(new) == 1
    assert after.threads == [new]  # the old run's sweep stopped after the probe it was in


@pytest.mark.parametrize("reload", [False, True])
def test_a_probe_that_outlives_an_unload_writes_nothing(manager, reload):
    stale = Gated()
    stale.gate.set()
    manager.register_backend_instance("main", stale, priority=1)
    manager.register_backend_instance("standby", Plain(), priority=50)
    stale.gate.clear()
    stale.entered.clear()
    probe = threading.Thread(target=manager._check_backend_health, args=("main",))
    probe.start()
    assert stale.entered.wait(30)
    manager.unload_backend("main")
    if reload:  # a new instance under the name, found unhealthy by its own probe
        manager.registry["main"].factory_function = lambda: probed(health_check=lambda: False)
        manager.load_backend("main")
    stale.gate.set()
    probe.join(30)
    health = manager.registry["main"].health
    assert health.status is (BackendStatus.UNHEALTHY if reload else BackendStatus.OFFLINE)
    assert manager.get_healthy_backend() is manager.registry["standby"].backend_instance


@pytest.mark.parametrize("huge", [10**10, 2**63])
def test_an_interval_beyond_what_a_thread_can_wait_is_refused(manager, huge):
    limit = int(threading.TIMEOUT_MAX)
    with pytest.raises(ValueError, match=f"^interval must be at most {limit}, got: {huge}$"):
        manager.start_health_monitoring(huge)
    with pytest.raises(ValueError, match=f"^health_check_interval must be at most {limit}, got: {huge}$"):
        EnhancedBackendManager(health_check_interval=huge)
    manager.health_check_interval = huge  # assigned later: refused when monitoring starts with it
    with pytest.raises(ValueError, match="^health_check_interval must be at most"):
        manager.start_health_monitoring()
    assert manager._monitoring_active is False and manager._health_monitor_thread is None


def test_a_sweep_probes_loaded_entries_only(manager):
    manager.register_backend_class("idle", Plain)
    manager.register_backend_instance("live", Plain())
    manager.registry["live"].health.status = BackendStatus.UNKNOWN
    manager.check_all_health()
    assert manager.registry["idle"].health.status is BackendStatus.UNKNOWN
    assert manager.registry["live"].health.status is BackendStatus.HEALTHY


def test_the_factory_registers_classes_and_instances():
    live = Plain()
    made = create_enhanced_manager({"cls": Plain, "live": live}, health_check_interval=30.5)
    assert made.health_check_interval == 30 and made._monitoring_active is False
    assert made.registry["cls"].backend_class is Plain and not made.registry["cls"].is_loaded()
    assert made.registry["live"].backend_instance is live and live.capability_calls == 1
    assert create_enhanced_manager().registry == {}
    with pytest.raises(TypeError, match="backends"):
        create_enhanced_manager([("cls", Plain)])


def test_the_real_simulator_factories_load_by_module(manager):
    manager.register_backend_module(
        "qsim", "orvessa.backends.qsim_backend", "create_qsim_backend", config={"num_threads": 1}
    )
    manager.register_backend_module(
        "lightning",
        "orvessa.backends.lightning_backend",
        "create_lightning_backend",
        config={"use_gpu": False},
    )
    assert type(manager.get_backend("qsim")).__name__ == "QsimBackend"
    assert type(manager.get_backend("lightning")).__name__ == "LightningBackend"
    listed = {item["name"]: item for item in manager.list_backends()}
    assert (listed["qsim"]["max_qubits"], listed["qsim"]["backend_type"]) == (30, "simulator")
    assert (listed["lightning"]["max_qubits"], listed["lightning"]["health"]["status"]) == (25, "healthy")
    manager.shutdown()
    assert all(not item["loaded"] for item in manager.list_backends())


def manager_with_a_healthy_backend():
    made = EnhancedBackendManager(health_check_interval=0)
    made.register_backend_instance("a", probed(health_check=lambda: True))
    return made


# (setting, call that sets it, the values of the sweep that have a meaning)
MANAGER_SETTINGS = [
    ("health_check_interval", lambda v: EnhancedBackendManager(health_check_interval=v), {0, -1}),
    ("health_check_interval", lambda v: create_enhanced_manager(health_check_interval=v), {0, -1}),
    ("interval", lambda v: EnhancedBackendManager(0).start_health_monitoring(interval=v), {0, -1}),
    ("priority", lambda v: EnhancedBackendManager().register_backend_class("a", Plain, priority=v), {0, -1}),
    (
        "priority",
        lambda v: EnhancedBackendManager().register_backend_instance("a", Plain(), priority=v),
        {0, -1},
    ),
    ("priority", lambda v: EnhancedBackendManager().register_backend_module("a", "m", priority=v), {0, -1}),
    ("execution_time", lambda v: manager_with_a_healthy_backend().update_backend_stats("a", True, v), {0}),
    (
        "min_success_rate",
        lambda v: manager_with_a_healthy_backend().get_healthy_backend(min_success_rate=v),
        {0},
    ),
    ("min_success_rate", lambda v: manager_with_a_healthy_backend().get_healthy_backend("a", v), {0}),
]


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, 0, -1])
@pytest.mark.parametrize(("name", "make", "meaningful"), MANAGER_SETTINGS)
def test_every_numeric_setting_refuses_values_without_a_meaning_by_name(name, make, meaningful, value):
    # Meaningful: an interval of 0 or less turns monitoring off (an explicit 0 takes the configured
    # one, here 0); any whole priority orders the backends; 0 s is a time and 0 a floor that every
    # success rate meets.
    check_setting(make, name, value, value in meaningful)


def test_a_success_rate_floor_above_one_is_refused(manager):
    manager.register_backend_instance("a", probed(health_check=lambda: True))
    with pytest.raises(ValueError, match="min_success_rate"):
        manager.get_healthy_backend(min_success_rate=1.5)
    assert manager.get_healthy_backend(min_success_rate=1) is manager.get_backend("a")
