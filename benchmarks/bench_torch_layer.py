"""Forward and backward pass of a quantum layer in PyTorch: `QuantumLinear(6, n_layers=2)` on a batch of
32 against PennyLane's `TorchLayer` of the same circuit on `lightning.qubit` with
`diff_method="adjoint"`.

Circuit: RY(x_q) on each of 6 qubits; per layer RZ, RY, RZ on every qubit and a CNOT ring
q -> q + 1 (mod 6); outputs <X_q>, <Y_q>, <Z_q> for every qubit (18 values per sample). One step is
`layer(x)`, the sum of the outputs, and `backward()`, so gradients reach the inputs and the weights.
Both layers get the same weights; the implementations run alternately in one process and the table
shows the median step time. The outputs and the weight gradients of the two are compared (largest
absolute difference).

    .venv/bin/python benchmarks/bench_torch_layer.py [--batch 32] [--repeats 30]
"""

from __future__ import annotations

import argparse
import statistics
import time

import numpy as np
import torch

N_QUBITS = 6
N_LAYERS = 2


def pennylane_layer(weights: torch.Tensor):
    import pennylane as qml

    device = qml.device("lightning.qubit", wires=N_QUBITS)

    @qml.qnode(device, interface="torch", diff_method="adjoint")
    def circuit(inputs, weights):
        for q in range(N_QUBITS):
            qml.RY(inputs[..., q], wires=q)
        for layer in range(N_LAYERS):
            for q in range(N_QUBITS):
                qml.RZ(weights[layer, q, 0], wires=q)
                qml.RY(weights[layer, q, 1], wires=q)
                qml.RZ(weights[layer, q, 2], wires=q)
            for q in range(N_QUBITS):
                qml.CNOT(wires=[q, (q + 1) % N_QUBITS])
        return [
            qml.expval(pauli(q)) for q in range(N_QUBITS) for pauli in (qml.PauliX, qml.PauliY, qml.PauliZ)
        ]

    layer = qml.qnn.TorchLayer(circuit, {"weights": (N_LAYERS, N_QUBITS, 3)})
    with torch.no_grad():
        layer.weights.copy_(weights)
    return layer


def step(layer: torch.nn.Module, x: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
    layer.zero_grad()
    out = layer(x)
    out.sum().backward()
    return out.detach(), layer.weights.grad.detach().clone()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--batch", type=int, default=32)
    parser.add_argument("--repeats", type=int, default=30)
    args = parser.parse_args()

    from orvessa import _native
    from orvessa.torch.quantum_linear import QuantumLinear

    torch.manual_seed(3)
    ours = QuantumLinear(N_QUBITS, n_layers=N_LAYERS).double()
    peer = pennylane_layer(ours.weights.detach().clone()).double()
    x = torch.rand(args.batch, N_QUBITS, dtype=torch.float64) * np.pi

    layers = {"orvessa QuantumLinear": ours, "pennylane TorchLayer (lightning, adjoint)": peer}
    results = {name: step(layer, x) for name, layer in layers.items()}  # warm-up, kept for comparison
    times: dict[str, list[float]] = {name: [] for name in layers}
    for _ in range(args.repeats):
        for name, layer in layers.items():
            start = time.perf_counter()
            step(layer, x)
            times[name].append(time.perf_counter() - start)

    ours_name = "orvessa QuantumLinear"
    ours_time = statistics.median(times[ours_name])
    print(
        f"batch {args.batch}, {N_QUBITS} qubits, {N_LAYERS} layers; engine threads "
        f"{_native.simulation.get_num_threads()}, torch threads {torch.get_num_threads()}"
    )
    print(f"{'layer':>42} {'median':>10} {'min':>10} {'ours/peer':>10} {'|d output|':>11} {'|d grad|':>9}")
    for name, values in times.items():
        median = statistics.median(values)
        ratio = out_diff = grad_diff = ""
        if name != ours_name:
            ratio = f"{ours_time / median:.3f}"
            out_diff = f"{(results[name][0] - results[ours_name][0]).abs().max().item():.1e}"
            grad_diff = f"{(results[name][1] - results[ours_name][1]).abs().max().item():.1e}"
        print(
            f"{name:>42} {median * 1e3:>8.2f}ms {min(values) * 1e3:>8.2f}ms {ratio:>10} {out_diff:>11} {grad_diff:>9}"
        )


if __name__ == "__main__":
    main()
