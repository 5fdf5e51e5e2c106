"""The README's names, tried as a new user would: every dotted path it gives imports, every import line of
its examples runs, and a class named right after a module at the head of a bullet lives in that module."""

import importlib
import re
from pathlib import Path

import pytest

README = (Path(__file__).resolve().parents[1] / "README.md").read_text()


def resolve(path: str):
    """The object a dotted path names: the longest importable module prefix, then attributes."""
    parts = path.split(".")
    for cut in range(len(parts), 0, -1):
        try:
            target = importlib.import_module(".".join(parts[:cut]))
        except ModuleNotFoundError:
            continue
        for name in parts[cut:]:
            target = getattr(target, name)
        return target
    raise ModuleNotFoundError(path)


DOTTED = sorted(set(re.findall(r"`(orvessa(?:\.[A-Za-z_][A-Za-z0-9_]*)+)(?:\(\))?`", README)))
IMPORTS = sorted(set(re.findall(r"^\s*(from orvessa[\w.]* import [\w, ]+)$", README, flags=re.M)))
# "- `orvessa.module`: `Name`" or "- `orvessa.module` (`Name`, `Other`)": the names live in the module.
HEADED = [
    (module, name)
    for module, names in re.findall(
        r"^- `(orvessa[\w.]*)`(?::| \()((?: ?`[A-Z]\w*`[,/ and]*)+)", README, flags=re.M
    )
    for name in re.findall(r"`([A-Z]\w*)`", names)
]


@pytest.mark.parametrize("path", DOTTED)
def test_every_dotted_path_imports(path):
    resolve(path)


@pytest.mark.parametrize("line", IMPORTS)
def test_every_import_line_of_the_examples_runs(line):
    exec(line, {})


@pytest.mark.parametrize("module, name", HEADED)
def test_classes_named_after_a_module_live_in_it(module, name):
    assert hasattr(importlib.import_module(module), name), f"{name} is not importable from {module}"


def test_the_tables_are_not_empty():
    assert len(DOTTED) > 50 and len(IMPORTS) > 10 and len(HEADED) > 5
