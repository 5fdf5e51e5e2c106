import numpy as np
import pytest

from orvessa.layers.classical_minimal.decoding_layer import DecodingLayer


@pytest.mark.parametrize(
    ("scaling", "inputs", "expected"),
    [
        ("expectation", [[-1.0, 0.0, 1.0]], [[0.0, 0.5, 1.0]]),
        ("probability", [[-0.2, 0.5, 1.3]], [[0.0, 0.5, 1.0]]),
    ],
)
def test_scalings(scaling, inputs, expected):
    np.testing.assert_allclose(DecodingLayer(scaling=scaling)(np.array(inputs)), expected)


def test_none_scaling_returns_the_input_itself():
    inputs = np.ones((2, 3))
    assert DecodingLayer(scaling="none")(inputs) is inputs


def test_lazy_glorot_projection():
    np.random.seed(0)
    layer = DecodingLayer(output_dim=10, ignored=True)
    assert layer.get_weights() is None
    out = layer(np.zeros((5, 4)))
    weights = layer.get_weights()
    assert out.shape == (5, 10) and weights.shape == (4, 10)
    np.testing.assert_allclose(out, np.full((5, 4), 0.5) @ weights)
    big = DecodingLayer(output_dim=200)
    big._initialize_projection(300)
    assert big.get_weights().std() == pytest.approx(np.sqrt(2 / 500), rel=0.02)
    with pytest.raises(ValueError):
        layer(np.zeros((5, 6)))


def test_supplied_weights_are_used_as_given():
    layer = DecodingLayer(output_dim=3)
    weights = np.arange(12.0).reshape(4, 3)
    layer.set_weights(weights)
    assert layer.get_weights() is weights
    inputs = np.array([[1.0, -1.0, 0.0, 1.0], [0.0, 0.0, 0.0, 0.0]])
    np.testing.assert_allclose(layer(inputs), ((inputs + 1) / 2) @ weights)
    with pytest.raises(ValueError, match=r"^Expected weights shape \(\*, 3\), got \(4, 2\)$"):
        layer.set_weights(np.ones((4, 2)))
    assert layer.get_weights() is weights
    with pytest.raises(ValueError, match="^Cannot set weights when output_dim is None$"):
        DecodingLayer().set_weights(np.ones((2, 2)))


def test_unknown_scaling_after_drawing_weights():
    layer = DecodingLayer(output_dim=2, scaling="linear")
    with pytest.raises(ValueError, match="^Unknown scaling: linear$"):
        layer(np.ones((1, 3)))
    assert layer.get_weights().shape == (3, 2)


def test_edges_and_config():
    np.testing.assert_allclose(DecodingLayer()(np.array([-1.0, 1.0])), [0.0, 1.0])
    with pytest.raises(IndexError):
        DecodingLayer(output_dim=2)(np.array([1.0, 2.0]))
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        DecodingLayer(output_dim=0)._initialize_projection(0)
    with pytest.raises(TypeError, match="'scaling'"):
        DecodingLayer(scaling=None)
    layer = DecodingLayer(output_dim=3.7, scaling="probability")
    assert layer.get_config() == {"output_dim": 3, "scaling": "probability"}
