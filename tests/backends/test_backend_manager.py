import asyncio
import logging

import pytest

from orvessa.backends import BackendManager
from orvessa.backends.backend_manager import (
    MockQuantumBackend,
    create_default_backend_manager,
    setup_ionq_backends,
)
from orvessa.backends.quantum_backend_interface import BackendType, QuantumCircuit

MODULE = "orvessa.backends.backend_manager"


def test_default_rule_follows_registration_and_set_as_default(stub_backend):
    manager = BackendManager()
    a, b, c = stub_backend(), stub_backend(), stub_backend()
    manager.register_backend("a", a)
    manager.register_backend("b", b)
    assert manager.get_default_backend_name() == "a"
    manager.register_backend("c", c, set_as_default=True)
    assert manager.get_backend() is c


def test_reregistering_keeps_place_and_default(stub_backend, logs):
    manager = BackendManager()
    manager.register_backend("a", stub_backend())
    manager.register_backend("b", stub_backend())
    replacement = stub_backend()
    manager.register_backend("a", replacement)
    assert logs.messages(logging.WARNING) == ["Backend a already registered, overwriting"]
    assert manager.get_backend() is replacement
    assert [entry["name"] for entry in manager.list_backends()] == ["a", "b"]


def test_unregistering_moves_the_default_to_the_earliest_remaining(stub_backend):
    manager = BackendManager()
    for name in "abc":
        manager.register_backend(name, stub_backend())
    manager.unregister_backend("a")
    assert manager.get_default_backend_name() == "b"
    manager.unregister_backend("missing")
    manager.unregister_backend("b")
    manager.unregister_backend("c")
    assert manager.get_default_backend_name() is None
    with pytest.raises(ValueError, match="^No backends registered and no default set$"):
        manager.get_backend()


def test_get_backend_errors_list_available_names(stub_backend):
    manager = BackendManager()
    with pytest.raises(ValueError) as info:
        manager.get_backend("x")
    assert str(info.value) == "Backend 'x' not found. Available backends: "
    manager.register_backend("a", stub_backend())
    manager.register_backend("b", stub_backend())
    with pytest.raises(ValueError, match="^Backend 'c' not found. Available backends: a, b$"):
        manager.get_backend("c")
    assert manager.get_backend("") is manager.get_backend("a")
    with pytest.raises(ValueError, match="^Backend 'z' not registered$"):
        manager.set_default_backend("z")
    assert manager.get_default_backend_name() == "a"


@pytest.mark.parametrize(
    ("call", "name"),
    [
        (lambda m, b: m.register_backend(1, b), "name"),
        (lambda m, b: m.register_backend("a", b, metadata=[]), "metadata"),
        (lambda m, b: m.get_backend(3), "name"),
        (lambda m, b: m.find_best_backend(QuantumCircuit(1), max_cost="cheap"), "max_cost"),
    ],
)
def test_argument_kinds_are_checked(stub_backend, call, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call(BackendManager(), stub_backend())


def test_list_backends_for_the_default_manager():
    manager = create_default_backend_manager()
    (entry,) = manager.list_backends()
    assert list(entry) == [
        "name",
        "type",
        "version",
        "max_qubits",
        "noise_level",
        "status",
        "queue_depth",
        "executions",
        "is_default",
        "metadata",
        "available",
        "backend_type",
    ]
    assert entry["name"] == "mock_ideal" and entry["is_default"] is True and entry["max_qubits"] == 20
    assert entry["metadata"] == {"description": "Ideal mock simulator for testing"}
    assert entry["backend_type"] == "mock" and entry["available"] is True


def test_listed_metadata_is_the_callers_map(stub_backend):
    manager = BackendManager()
    metadata = {"owner": "lab"}
    manager.register_backend("a", stub_backend(), metadata=metadata)
    manager.register_backend("b", stub_backend(), metadata=None)
    metadata["extra"] = 1
    first, second = manager.list_backends()
    assert first["metadata"] is metadata and second["metadata"] == {}
    assert first["name"] == "a" and first["version"] == "9"


def _manager_with(*entries):
    manager = BackendManager()
    for name, backend in entries:
        manager.register_backend(name, backend)
    return manager


@pytest.mark.parametrize(
    ("specs", "prefer_qpu", "width", "best"),
    [
        ([("s1", BackendType.SIMULATOR, 29), ("s2", BackendType.SIMULATOR, 29)], False, 2, "s1"),
        ([("s", BackendType.SIMULATOR, 29), ("q", BackendType.QPU, 25)], False, 2, "s"),
        ([("s", BackendType.SIMULATOR, 29), ("q", BackendType.QPU, 25)], True, 2, "q"),
        ([("n", BackendType.NOISY_SIMULATOR, 10), ("m", BackendType.MOCK, 30)], False, 2, "n"),
        ([("narrow", BackendType.SIMULATOR, 4)], False, 4, "narrow"),
        ([("narrow", BackendType.SIMULATOR, 4)], False, 5, None),
        ([], False, 1, None),
    ],
)
def test_find_best_backend_scores(stub_backend, specs, prefer_qpu, width, best):
    manager = _manager_with(*[(name, stub_backend(kind, qubits)) for name, kind, qubits in specs])
    assert manager.find_best_backend(QuantumCircuit(width), prefer_qpu=prefer_qpu) == best


def test_find_best_backend_call_order_and_cost_limit(stub_backend):
    unavailable = stub_backend(available=False)
    pricey = stub_backend(cost=2.0)
    free = stub_backend(max_qubits=5, cost=0.0)
    manager = _manager_with(("u", unavailable), ("p", pricey), ("f", free))
    assert manager.find_best_backend(QuantumCircuit(2), max_cost=0) == "f"
    assert unavailable.calls == ["is_available"]
    assert pricey.calls == ["is_available", "get_capabilities", "estimate_cost:1000"]
    assert manager.find_best_backend(QuantumCircuit(2), max_cost=2) == "p"
    assert create_default_backend_manager().find_best_backend(QuantumCircuit(2), max_cost=0.0) == "mock_ideal"


def test_bulk_operations_log_failures_and_go_on(stub_backend, logs):
    backends = [stub_backend(), stub_backend(fail="initialize"), stub_backend(fail="close")]
    manager = _manager_with(*zip("abc", backends))
    asyncio.run(manager.initialize_all())
    asyncio.run(manager.close_all())
    assert all("initialize" in b.calls and "close" in b.calls for b in backends)
    messages = logs.messages()
    assert "Failed to initialize backend b: boom" in messages
    assert "Failed to close backend c: stuck" in messages
    assert "Initialized backend: c" in messages
    assert manager.get_backend("c") is backends[2]


def test_bulk_operation_stops_when_registry_changes(stub_backend):
    manager = BackendManager()

    class Registering(stub_backend):
        async def initialize(self):
            manager.register_backend("new", stub_backend())

    manager.register_backend("a", Registering())
    manager.register_backend("b", stub_backend())
    with pytest.raises(RuntimeError):
        asyncio.run(manager.initialize_all())


def test_default_managers_are_independent():
    first, second = create_default_backend_manager(), create_default_backend_manager()
    assert first.get_backend() is not second.get_backend()
    assert isinstance(first.get_backend(), MockQuantumBackend)
    caps = first.get_backend().get_capabilities()
    assert caps.max_qubits == 20 and caps.backend_type is BackendType.MOCK


def test_setup_ionq_backends_registers_in_order_without_initializing():
    manager = BackendManager()
    result = asyncio.run(setup_ionq_backends(manager, "secret-key", use_qiskit=True))
    assert result is manager
    assert [e["name"] for e in manager.list_backends()] == [
        "ionq_sim_cirq",
        "ionq_aria_cirq",
        "ionq_sim_qiskit",
    ]
    assert manager.get_default_backend_name() == "ionq_sim_cirq"
    assert manager.get_backend("ionq_aria_cirq").target == "qpu.aria-1"
    assert not any(e["available"] for e in manager.list_backends())
    assert manager.list_backends()[1]["metadata"] == {"description": "IonQ Aria QPU via Cirq"}


def test_setup_ionq_keeps_mock_default_and_never_logs_the_key(logs, caplog):
    manager = create_default_backend_manager()
    caplog.set_level(logging.DEBUG)  # the key must reach no logger at all
    asyncio.run(setup_ionq_backends(manager, "secret-key", use_cirq=True, use_qiskit=True))
    asyncio.run(setup_ionq_backends(manager, "secret-key", use_cirq=True, use_qiskit=True))
    assert manager.get_default_backend_name() == "mock_ideal"
    assert [m.endswith("already registered, overwriting") for m in logs.messages(logging.WARNING)] == [
        True
    ] * 3
    assert "secret-key" not in caplog.text


def test_setup_ionq_with_no_flags_changes_nothing(logs):
    manager = BackendManager()
    asyncio.run(setup_ionq_backends(manager, "k", use_cirq=False, use_qiskit=False))
    assert manager.list_backends() == [] and logs.messages() == []


def test_setup_ionq_checks_the_key_before_the_coroutine_exists():
    manager = BackendManager()
    with pytest.raises(TypeError, match="Argument 'api_key'"):
        setup_ionq_backends(manager, None)
    assert manager.list_backends() == []


def test_missing_adapter_module_is_a_warning_and_qiskit_still_runs(monkeypatch, logs):
    monkeypatch.setitem(__import__("sys").modules, "orvessa.backends.cirq_ionq_adapter", None)
    manager = BackendManager()
    asyncio.run(setup_ionq_backends(manager, "k", use_qiskit=True))
    assert logs.messages(logging.WARNING) == ["cirq-ionq not installed, skipping Cirq backends"]
    assert [e["name"] for e in manager.list_backends()] == ["ionq_sim_qiskit"]
