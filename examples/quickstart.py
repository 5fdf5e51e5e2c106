"""Runs a Bell and a GHZ circuit on the default manager's mock backend and prints the counts."""

import asyncio

from orvessa.backends.backend_manager import create_default_backend_manager
from orvessa.backends.quantum_backend_interface import (
    create_bell_state_circuit,
    create_ghz_state_circuit,
)


async def main() -> None:
    manager = create_default_backend_manager()
    backend = manager.get_backend()
    for label, circuit in (("Bell", create_bell_state_circuit()), ("GHZ-4", create_ghz_state_circuit(4))):
        result = await backend.execute_circuit(circuit, shots=2000)
        print(f"{label}: {result.most_common(4)}")
    await manager.close_all()


if __name__ == "__main__":
    asyncio.run(main())
