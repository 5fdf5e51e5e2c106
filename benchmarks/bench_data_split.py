"""Stratified splitting as the number of distinct labels grows, against the plain shuffled split.

Run by hand: ``.venv/bin/python benchmarks/bench_data_split.py [--repeats R]``.

Each data set has two samples per label on average (seeded random labels), so the number of
classes grows with the number of samples; a last row holds a million samples with only 1,000
labels. The stratified split should grow like the plain one (n log n): the time per sample stays
roughly flat down the table. Each figure is the best of R runs on a shared machine.
"""

from __future__ import annotations

import argparse
import logging
import time

import numpy as np

from orvessa.data.preprocessing import DataSplitter

CASES = [(2_000, 1_000), (16_000, 8_000), (128_000, 64_000), (1_000_000, 500_000), (1_000_000, 1_000)]


def best_of(repeats: int, splitter: DataSplitter, x: np.ndarray, y: np.ndarray) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        splitter.split(x, y)
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    logging.disable(logging.INFO)
    print(f"{'samples':>10} {'labels':>8} {'stratified s':>13} {'plain s':>9} {'strat. us/sample':>17}")
    for n, n_labels in CASES:
        y = np.random.RandomState(n).randint(0, n_labels, size=n)
        x = np.arange(n)
        stratified = best_of(args.repeats, DataSplitter(stratify=True), x, y)
        plain = best_of(args.repeats, DataSplitter(), x, y)
        print(f"{n:>10} {n_labels:>8} {stratified:>13.4f} {plain:>9.4f} {1e6 * stratified / n:>17.3f}")


if __name__ == "__main__":
    main()
