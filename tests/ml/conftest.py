"""Fixtures shared by the ml tests."""

import socket

import pytest

from orvessa.backends.backend_manager import BackendManager, MockQuantumBackend


@pytest.fixture
def manager() -> BackendManager:
    """A manager whose only backend, and default, is a 12-qubit mock named "mock"."""
    manager = BackendManager()
    manager.register_backend("mock", MockQuantumBackend(name="mock", max_qubits=12))
    return manager


# MLflow's own process-wide request, console and address settings, which the tracker and the
# training callback may set or read.
MLFLOW_SETTINGS = (
    "MLFLOW_HTTP_REQUEST_TIMEOUT",
    "MLFLOW_HTTP_REQUEST_MAX_RETRIES",
    "MLFLOW_HTTP_REQUEST_BACKOFF_FACTOR",
    "MLFLOW_HTTP_REQUEST_BACKOFF_JITTER",
    "MLFLOW_SUPPRESS_PRINTING_URL_TO_STDOUT",
    "MLFLOW_TRACKING_URI",
)


@pytest.fixture
def no_mlflow_settings(monkeypatch):
    """The test starts without MLflow's settings in the environment; they are restored after."""
    for name in MLFLOW_SETTINGS:
        monkeypatch.setenv(name, "")
        monkeypatch.delenv(name)


@pytest.fixture
def closed_port() -> int:
    """A loopback port that nothing listens on."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]
