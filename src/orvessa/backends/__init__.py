"""Backends: the coroutine backend contract, the manager and the mock backend."""

from .backend_manager import BackendManager
from .quantum_backend_interface import BackendCapabilities, QuantumBackend

__all__ = ["BackendCapabilities", "BackendManager", "QuantumBackend"]
