"""Hybrid model stages and the quantum layer's own parameters."""

import numpy as np
import pytest

from orvessa.workflows.qcml_patterns import (
    ClassicalPostprocessor,
    QuantumClassicalHybrid,
    QuantumLayer,
    QuantumPreprocessor,
    create_hybrid_model,
)


def test_hybrid_chains_its_stages():
    model = create_hybrid_model(lambda x: x * 10, preprocessing=lambda x: x + 1, postprocessing=lambda y: -y)
    assert model.forward(2) == -30 and model(2) == -30
    bare = create_hybrid_model(lambda x: [x])
    assert bare(5) == [5] and bare.classical_preprocessor is None
    model.classical_postprocessor = None
    assert model(2) == 30

    class Doubled(QuantumClassicalHybrid):
        def forward(self, x):
            return 2 * super().forward(x)

    assert Doubled(lambda x: x)(4) == 8


def test_stage_wrappers_call_their_functions():
    assert QuantumPreprocessor(lambda d: ("encoded", d), 2.7)(3) == ("encoded", 3)
    assert QuantumPreprocessor(lambda d: d, 2.7).n_qubits == 2
    assert ClassicalPostprocessor(np.sum)(np.array([1, 2])) == 3
    with pytest.raises(TypeError):
        QuantumPreprocessor(lambda d: d, "2")


def test_quantum_layer_parameters():
    np.random.seed(0)
    layer = QuantumLayer(lambda x, p: (x, p), 2, 4)
    np.random.seed(0)
    np.testing.assert_allclose(layer.parameters, np.random.randn(4) * 0.1)
    x, p = layer(7)
    assert x == 7 and p is layer.parameters
    copy = layer.get_parameters()
    copy[0] = 99.0
    assert layer.parameters[0] != 99.0
    new = np.ones(4)
    layer.update_parameters(new)
    new[0] = 5.0
    np.testing.assert_array_equal(layer.parameters, np.ones(4))
    with pytest.raises(ValueError, match="Expected 4 parameters, got 3"):
        layer.update_parameters(np.zeros(3))
    np.testing.assert_array_equal(layer.parameters, np.ones(4))
    layer.update_parameters(np.zeros((4, 2)))
    assert layer.parameters.shape == (4, 2)
    assert QuantumLayer(lambda x, p: p, 1, 0).parameters.shape == (0,)
    with pytest.raises(ValueError):
        QuantumLayer(lambda x, p: p, 1, -1)
