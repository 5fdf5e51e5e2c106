import pytest

from orvessa.backends.quantum_backend_interface import (
    BackendCapabilities,
    BackendType,
    GateType,
    QuantumBackend,
)


class StubBackend(QuantumBackend):
    """A backend with fixed kind, width and cost that records the calls made on it."""

    def __init__(self, kind=BackendType.SIMULATOR, max_qubits=29, cost=0.0, available=True, fail=None):
        self.kind, self.max_qubits, self.cost, self.available, self.fail = (
            kind,
            max_qubits,
            cost,
            available,
            fail,
        )
        self.calls: list[str] = []

    async def initialize(self):
        self.calls.append("initialize")
        if self.fail == "initialize":
            raise RuntimeError("boom")

    async def execute_circuit(self, circuit, shots=1000, **kwargs):
        raise NotImplementedError

    def get_capabilities(self):
        self.calls.append("get_capabilities")
        return BackendCapabilities(self.max_qubits, list(GateType), self.kind)

    def get_backend_info(self):
        return {"name": "own", "version": "9"}

    async def close(self):
        self.calls.append("close")
        if self.fail == "close":
            raise RuntimeError("stuck")

    def is_available(self):
        self.calls.append("is_available")
        return self.available

    def estimate_cost(self, circuit, shots):
        self.calls.append(f"estimate_cost:{shots}")
        return self.cost


@pytest.fixture
def stub_backend():
    return StubBackend
