import subprocess
import sys

import numpy as np

from orvessa._random import engine_seed


def test_importing_the_package_and_backends_stays_light():
    code = (
        "import sys, orvessa, orvessa.backends, orvessa.backends.backend_manager\n"
        "heavy = [m for m in ('cirq', 'qiskit', 'torch', 'mlflow', 'orvessa._native') if m in sys.modules]\n"
        "print(','.join(heavy))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == ""


def test_engine_seeds_follow_numpys_global_generator_or_a_given_one():
    np.random.seed(1)
    first = [engine_seed() for _ in range(3)]
    np.random.seed(1)
    assert [engine_seed() for _ in range(3)] == first
    assert len(set(first)) == 3 and all(0 <= s < 2**63 for s in first)
    assert engine_seed(np.random.default_rng(5)) == engine_seed(np.random.default_rng(5))
    assert engine_seed(np.random.RandomState(5)) == engine_seed(np.random.RandomState(5))
