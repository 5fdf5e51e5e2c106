"""Text given as a ``str`` subclass (``numpy.str_``, a ``str`` enum member) is text at every entry point
that takes text, and is kept as a plain ``str``."""

import enum

import numpy as np
import pytest

from orvessa.algorithms.vqe import VQE
from orvessa.core import GateType, UnifiedCircuit
from orvessa.data.backend_client import BackendAPIClient
from orvessa.data.preprocessing import QuantumPreprocessor
from orvessa.ml.callbacks import ProgressCallback, create_callback
from orvessa.ml.early_stopping import EarlyStopping, create_early_stopping
from orvessa.ml.schedulers import StepLR, create_scheduler
from orvessa.optimization.multi_level_cache import LRUCache


@pytest.fixture(params=[np.str_, lambda text: enum.Enum("T", {"V": text}, type=str).V], ids=["numpy", "enum"])
def text(request):
    return request.param


def test_factories_take_text_subclasses(text):
    assert isinstance(create_early_stopping(text("patience")), EarlyStopping)
    assert isinstance(create_scheduler(text("step"), 0.1, step_size=2), StepLR)
    assert isinstance(create_callback(text("progress")), ProgressCallback)
    assert QuantumPreprocessor(text("l2")).transform(np.array([[3.0, 4.0]])).tolist() == [[0.6, 0.8]]


def test_cache_keys_and_names_are_kept_as_plain_text(text):
    cache = LRUCache(maxsize=2)
    cache.put(text("k"), 1)
    assert cache.get(text("k")) == 1 and cache.get("k") == 1
    assert [type(key) for key in cache.cache] == [str]
    circuit = UnifiedCircuit(1).add_gate(GateType.X, 0, name=text("flip"))
    assert type(circuit.gates[0].name) is str and circuit.gates[0].name == "flip"


def test_keys_and_pauli_strings_take_text_subclasses(text):
    client = BackendAPIClient(api_key=text("key-1"))
    assert type(client.api_key) is str
    vqe = VQE(
        [(1.0, text("Z"))], lambda p: UnifiedCircuit(1).add_gate(GateType.RY, 0, parameters={"angle": p[0]})
    )
    result = vqe.run(np.array([3.0]))
    assert result.eigenvalue == pytest.approx(-1.0, abs=1e-4)
