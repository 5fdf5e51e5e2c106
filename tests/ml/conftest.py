"""Fixtures shared by the ml tests."""

import pytest

from orvessa.backends.backend_manager import BackendManager, MockQuantumBackend


@pytest.fixture
def manager() -> BackendManager:
    """A manager whose only backend, and default, is a 12-qubit mock named "mock"."""
    manager = BackendManager()
    manager.register_backend("mock", MockQuantumBackend(name="mock", max_qubits=12))
    return manager
