import ast
import subprocess
import sys
from pathlib import Path

import numpy as np

import orvessa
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


def _module_names_in(path: Path) -> list[str]:
    """Every module an import statement names, and every text a dynamic import could load."""
    names = []
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            names += [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            names += [f"{node.module or ''}.{alias.name}" for alias in node.names]
        elif isinstance(node, ast.Constant) and isinstance(node.value, str):
            names.append(node.value)
    return names


def test_only_the_engine_module_reaches_the_native_extension():
    package = Path(orvessa.__file__).parent
    importers = sorted(
        str(path.relative_to(package))
        for path in package.rglob("*.py")
        if any("_native" in name.split(".") for name in _module_names_in(path))
    )
    assert importers == ["_engine.py"]


def test_the_circuit_model_and_the_engine_import_one_way():
    package = Path(orvessa.__file__).parent
    engine_imports = [name for name in _module_names_in(package / "_engine.py") if "orvessa.core" in name]
    assert engine_imports == []
    code = (
        "import sys, orvessa._engine as engine\n"
        "from orvessa._parameters import Parameter\n"
        "print('orvessa.core' in sys.modules, engine._resolve(Parameter('a', 0.5, False), 'g', None))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["False", "(0.5,", "-1)"]
