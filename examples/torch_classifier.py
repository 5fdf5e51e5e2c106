"""Trains a quantum layer inside a PyTorch model to tell two interleaved half-moons apart.

Each point of the two moons becomes four features (its coordinates and their sum and difference),
scaled to rotation angles and fed to a `QuantumLinear` layer on four qubits (two variational
layers, twelve Pauli expectations out), followed by a classical linear read-out to two logits. The
circuit is simulated exactly by the engine and differentiated by the adjoint method, so the Adam
optimizer sees true gradients: the loss falls epoch by epoch and the held-out accuracy ends well
above chance.

    python examples/torch_classifier.py [--epochs 12] [--seed 7]
"""

from __future__ import annotations

import argparse
import time

import numpy as np
import torch
from torch import nn

from orvessa.torch.quantum_linear import QuantumLinear


def half_moons(n: int, noise: float, rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray]:
    """`n` points on two interleaved half circles with Gaussian noise; labels 0 and 1."""
    upper = n // 2
    angles = rng.uniform(0, np.pi, n)
    x = np.where(np.arange(n) < upper, np.cos(angles), 1 - np.cos(angles))
    y = np.where(np.arange(n) < upper, np.sin(angles), 0.5 - np.sin(angles))
    points = np.stack([x, y], axis=1) + rng.normal(0, noise, (n, 2))
    labels = (np.arange(n) >= upper).astype(np.int64)
    order = rng.permutation(n)
    return points[order], labels[order]


def features(points: np.ndarray) -> np.ndarray:
    x, y = points[:, 0], points[:, 1]
    return np.stack([x, y, x + y, x - y], axis=1)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--epochs", type=int, default=12)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()

    rng = np.random.default_rng(args.seed)
    torch.manual_seed(args.seed)
    points, labels = half_moons(300, noise=0.1, rng=rng)
    raw = features(points)
    train, test = slice(0, 200), slice(200, 300)
    low, high = raw[train].min(axis=0), raw[train].max(axis=0)
    angles = torch.tensor(np.pi * (raw - low) / (high - low), dtype=torch.float32)
    targets = torch.tensor(labels)

    model = nn.Sequential(QuantumLinear(4, n_layers=2, bias=True), nn.Linear(12, 2))
    optimizer = torch.optim.Adam(model.parameters(), lr=0.02)
    loss_fn = nn.CrossEntropyLoss()
    x_train, y_train = angles[train], targets[train]

    print(f"two half-moons: {len(x_train)} training and {len(angles[test])} held-out points, 4 features")
    print("model: QuantumLinear(4 qubits, 2 layers, bias) -> Linear(12, 2); Adam, learning rate 0.02")
    start = time.perf_counter()
    for epoch in range(1, args.epochs + 1):
        order = torch.randperm(len(x_train))
        total = 0.0
        for batch in order.split(16):
            optimizer.zero_grad()
            loss = loss_fn(model(x_train[batch]), y_train[batch])
            loss.backward()
            optimizer.step()
            total += loss.item() * len(batch)
        print(f"epoch {epoch:2d}  loss {total / len(x_train):.4f}")
    elapsed = time.perf_counter() - start

    with torch.no_grad():
        predicted = model(angles[test]).argmax(dim=1)
    accuracy = (predicted == targets[test]).float().mean().item()
    print(f"held-out accuracy: {accuracy:.1%} (chance: 50%); training took {elapsed:.1f} s")


if __name__ == "__main__":
    main()
