"""Peak memory of a 24-qubit simulation against the state vector's own size.

A fresh process lowers the layered circuit, notes its resident memory, simulates, and reads the
kernel's high-water mark (VmHWM). The growth over the baseline is the engine's peak use; the goal
is at most 1.25 times the 2^n * 16 bytes of the state.

    .venv/bin/python benchmarks/bench_memory.py [--qubits 24] [--threads N]
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))


def status_kib(field: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"{field} missing from /proc/self/status")


def worker(n_qubits: int) -> None:
    from _layered import backend_circuit, layered_angles

    from orvessa import _engine, _native

    lowered = _engine.lower_circuit(backend_circuit(layered_angles(n_qubits)))
    baseline = status_kib("VmRSS")
    # The high-water mark so far must not hide the simulation's own peak.
    assert status_kib("VmHWM") < baseline + 16 * 1024, "baseline peak too close to the state size"
    state = _native.simulation.simulate(lowered.native)
    peak = status_kib("VmHWM")
    state_kib = state.nbytes // 1024
    print(f"{n_qubits} {baseline} {peak} {state_kib}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qubits", type=int, default=24)
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.qubits)
        return
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
    command = [sys.executable, __file__, "--worker", "--qubits", str(args.qubits)]
    out = subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout.split()
    n, baseline, peak, state_kib = (int(v) for v in out)
    growth = peak - baseline
    print(
        f"{'qubits':>6} {'state MiB':>10} {'baseline MiB':>13} {'peak MiB':>9} {'growth MiB':>11} {'growth/state':>13}"
    )
    print(
        f"{n:>6} {state_kib / 1024:>10.1f} {baseline / 1024:>13.1f} {peak / 1024:>9.1f} "
        f"{growth / 1024:>11.1f} {growth / state_kib:>13.3f}"
    )


if __name__ == "__main__":
    main()
