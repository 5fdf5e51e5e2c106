"""VQE on a 4-qubit H2 Hamiltonian and maximum-likelihood state tomography, one thread each.

VQE: ``create_hardware_efficient_ansatz(4, 2)`` (16 angles) minimized by SciPy's COBYLA from
``RandomState(0).uniform(0, 2 pi, 16)``, against the same circuit in PennyLane (``lightning.qubit``
and ``default.qubit``) measured with ``qml.expval`` of the same Hamiltonian and driven by the same
COBYLA call. Reported: time per energy evaluation (median over rounds that alternate ours and the
peers) and wall time until the energy is first within 1.6 mHa of the exact ground energy.

MLE: a random 4-qubit state measured in all 81 Pauli bases with 10,000 shots each; 1,000 R rho R
steps in the engine against the same steps written as vectorised NumPy over the 1,296 outcome
projectors. Both reach the same fidelity with the true state.

    .venv/bin/python benchmarks/bench_vqe_tomography.py [--rounds 5]
"""

from __future__ import annotations

import os

for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_name] = "1"

import argparse  # noqa: E402
import itertools  # noqa: E402
import statistics  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from scipy.optimize import minimize  # noqa: E402

# Character q acts on qubit q.
H2_TERMS = [
    (-0.0905790, "IIII"), (0.1721839, "ZIII"), (0.1721839, "IZII"), (-0.2257535, "IIZI"),
    (-0.2257535, "IIIZ"), (0.1689275, "ZZII"), (0.1209126, "ZIZI"), (0.1661454, "ZIIZ"),
    (0.1661454, "IZZI"), (0.1209126, "IZIZ"), (0.1746434, "IIZZ"), (-0.0452328, "XXYY"),
    (-0.0452328, "YYXX"), (0.0452328, "XYYX"), (0.0452328, "YXXY"),
]  # fmt: skip
N_QUBITS, N_LAYERS = 4, 2
ACCURACY = 1.6e-3
COBYLA = {"method": "COBYLA", "options": {"maxiter": 1000}, "tol": 1e-6}

PAULI = {
    "I": np.eye(2),
    "X": np.array([[0, 1], [1, 0]]),
    "Y": np.array([[0, -1j], [1j, 0]]),
    "Z": np.diag([1.0, -1.0]),
}


def exact_ground_energy() -> float:
    matrix = sum(
        c * np.kron(np.kron(np.kron(*[PAULI[p] for p in s[:2]]), PAULI[s[2]]), PAULI[s[3]])
        for c, s in H2_TERMS
    )
    return float(np.linalg.eigvalsh(matrix)[0])


def start_vector() -> np.ndarray:
    return np.random.RandomState(0).uniform(0, 2 * np.pi, 2 * N_QUBITS * N_LAYERS)


def our_solver():
    from orvessa.algorithms.vqe import VQE, create_hardware_efficient_ansatz

    return VQE(H2_TERMS, create_hardware_efficient_ansatz(N_QUBITS, N_LAYERS), **{"tol": 1e-6})


def pennylane_energy(device_name: str):
    import pennylane as qml

    device = qml.device(device_name, wires=N_QUBITS)
    ops = []
    for _, string in H2_TERMS:
        factors = [
            getattr(qml, {"X": "PauliX", "Y": "PauliY", "Z": "PauliZ"}[p])(q)
            for q, p in enumerate(string)
            if p != "I"
        ]
        ops.append(qml.prod(*factors) if len(factors) > 1 else (factors[0] if factors else qml.Identity(0)))
    hamiltonian = qml.Hamiltonian([c for c, _ in H2_TERMS], ops)

    @qml.qnode(device, diff_method=None)
    def energy(params):
        k = 0
        for _ in range(N_LAYERS):
            for q in range(N_QUBITS):
                qml.RY(params[k], wires=q)
                qml.RZ(params[k + 1], wires=q)
                k += 2
            for q in range(N_QUBITS - 1):
                qml.CNOT(wires=[q, q + 1])
        return qml.expval(hamiltonian)

    return lambda params: float(energy(params))


def per_evaluation(objectives: dict, rounds: int, evaluations: int = 200) -> dict[str, float]:
    """Median seconds per call over `rounds` rounds that alternate the objectives."""
    rng = np.random.default_rng(1)
    points = rng.uniform(0, 2 * np.pi, size=(evaluations, 2 * N_QUBITS * N_LAYERS))
    samples: dict[str, list[float]] = {name: [] for name in objectives}
    for _ in range(rounds):
        for name, objective in objectives.items():
            start = time.perf_counter()
            for point in points:
                objective(point)
            samples[name].append((time.perf_counter() - start) / evaluations)
    return {name: statistics.median(values) for name, values in samples.items()}


class Reached(Exception):
    """Raised by the stopwatch to end a minimization once the accuracy is reached."""


class Stopwatch:
    """Wraps an energy function: counts calls and ends the run when the energy first comes within
    ACCURACY of the ground energy."""

    def __init__(self, energy, ground: float) -> None:
        self.energy, self.ground = energy, ground
        self.start, self.count = time.perf_counter(), 0

    def __call__(self, params, *rest):
        value = self.energy(params, *rest)
        self.count += 1
        if value - self.ground < ACCURACY:
            raise Reached
        return value


def time_to_accuracy(name: str, objective, ground: float) -> tuple[float, int]:
    """(seconds, evaluations) of one COBYLA run until the energy is within ACCURACY; ours runs
    through VQE.run (history included), the peers through the same minimize call."""
    if name == "orvessa":
        solver = our_solver()
        watch = Stopwatch(solver._compute_expectation, ground)
        solver._compute_expectation = watch
        run = lambda: solver.run(initial_parameters=start_vector())  # noqa: E731
    else:
        watch = Stopwatch(objective, ground)
        run = lambda: minimize(watch, start_vector(), **COBYLA)  # noqa: E731
    try:
        run()
    except Reached:
        return time.perf_counter() - watch.start, watch.count
    return float("nan"), watch.count


def vqe_section(rounds: int) -> None:
    ground = exact_ground_energy()
    objectives = {"orvessa": our_solver()._compute_expectation}
    for device in ("lightning.qubit", "default.qubit"):
        objectives[device] = pennylane_energy(device)
    starts = {name: objective(start_vector()) for name, objective in objectives.items()}
    spread = max(starts.values()) - min(starts.values())
    print(f"exact ground energy {ground:.7f}; start energies agree to {spread:.1e}")
    assert spread < 1e-10, starts

    timings = per_evaluation(objectives, rounds)
    print("\nper energy evaluation (median of rounds, 1 thread)")
    print(f"{'':18}{'ms':>9}{'ours/peer':>11}")
    for name, seconds in timings.items():
        print(f"{name:18}{seconds * 1e3:9.3f}{timings['orvessa'] / seconds:11.2f}")

    print("\nCOBYLA from the same start: time to 1.6 mHa of the ground energy (rounds alternate)")
    print(f"{'':18}{'median s':>9}{'best s':>9}{'evals':>7}{'ours/peer':>11}")
    runs: dict[str, list[tuple[float, int]]] = {name: [] for name in objectives}
    for _ in range(rounds):
        for name, objective in objectives.items():
            runs[name].append(time_to_accuracy(name, objective, ground))
    medians = {name: statistics.median(s for s, _ in values) for name, values in runs.items()}
    for name, values in runs.items():
        best = min(s for s, _ in values)
        print(
            f"{name:18}{medians[name]:9.3f}{best:9.3f}{values[0][1]:7d}{medians['orvessa'] / medians[name]:11.2f}"
        )
    result = our_solver().run(initial_parameters=start_vector())
    print(f"VQE.run to the end: {result.eigenvalue:.7f} after {result.n_iterations} evaluations")


def sampled_tomography_data(rng: np.random.Generator, shots: int):
    n = 4
    psi = rng.normal(size=2**n) + 1j * rng.normal(size=2**n)
    psi /= np.linalg.norm(psi)
    h = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
    rotation = {"Z": np.eye(2), "X": h, "Y": h @ np.diag([1, -1j])}
    bases = ["".join(b) for b in itertools.product("ZXY", repeat=n)]
    letters = np.array([[{"X": 1, "Y": 2, "Z": 3}[c] for c in b] for b in bases], dtype=np.uint8)
    frequencies, projectors = [], []
    for basis in bases:
        u = np.eye(1)
        for letter in basis:  # qubit q is bit q: later factors are less significant
            u = np.kron(rotation[letter], u)
        p = np.abs(u @ psi) ** 2
        frequencies.append(rng.multinomial(shots, p / p.sum()) / shots)
        projectors.extend(np.outer(row.conj(), row) for row in u)  # row o of u is <e_o|
    return psi, letters, np.array(frequencies), np.array(projectors)


def numpy_mle(frequencies: np.ndarray, projectors: np.ndarray, steps: int) -> np.ndarray:
    """R rho R with the outcome projectors as rows of one matrix: p = Pi vec(rho^T), R = w Pi."""
    d = projectors.shape[1]
    f = frequencies.reshape(-1)
    seen = f > 0
    f = f[seen]
    flat = np.ascontiguousarray(projectors[seen].reshape(len(f), d * d))
    rho = np.eye(d, dtype=complex) / d
    for _ in range(steps):
        p = (flat @ rho.T.reshape(-1)).real  # tr(Pi rho) = sum_ij Pi_ij rho_ji
        r = ((f / p) @ flat).reshape(d, d)
        rho = r @ rho @ r
        rho /= np.trace(rho).real
    return rho


def mle_section(rounds: int, steps: int = 1000) -> None:
    from orvessa import _engine

    psi, letters, frequencies, projectors = sampled_tomography_data(np.random.default_rng(7), 10_000)
    ours_times, peer_times = [], []
    for _ in range(rounds):
        start = time.perf_counter()
        ours, done, _ = _engine.maximum_likelihood(4, letters, frequencies, steps, 0.0)
        ours_times.append((time.perf_counter() - start) / done)
        start = time.perf_counter()
        peer = numpy_mle(frequencies, projectors, steps)
        peer_times.append((time.perf_counter() - start) / steps)
    fidelity_ours = float(np.real(psi.conj() @ ours @ psi))
    fidelity_peer = float(np.real(psi.conj() @ peer @ psi))
    t_ours, t_peer = statistics.median(ours_times), statistics.median(peer_times)
    print(f"\nMLE, 4 qubits, 81 bases x 10,000 shots, {steps} R rho R steps (median of rounds, 1 thread)")
    print(f"{'':18}{'ms/step':>9}{'fidelity':>12}")
    print(f"{'orvessa':18}{t_ours * 1e3:9.4f}{fidelity_ours:12.7f}")
    print(f"{'numpy':18}{t_peer * 1e3:9.4f}{fidelity_peer:12.7f}")
    print(f"ours/peer {t_ours / t_peer:.3f}; fidelities differ by {abs(fidelity_ours - fidelity_peer):.1e}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    from orvessa._native import simulation

    simulation.set_num_threads(1)
    vqe_section(args.rounds)
    mle_section(args.rounds)


if __name__ == "__main__":
    main()
