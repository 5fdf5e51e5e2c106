import pytest
import torch

from orvessa.torch.quantum_layer import QuantumLayer
from orvessa.torch.quantum_linear import QuantumLinear


def test_without_bias_it_is_the_base_layer():
    torch.manual_seed(0)
    layer = QuantumLinear(4)
    assert layer.out_features == 12 and layer.use_bias is False and layer.bias is None
    assert "bias" not in dict(layer.named_parameters())
    x = torch.rand(2, 4)
    assert torch.equal(layer(x), QuantumLayer.forward(layer, x))


def test_bias_starts_at_zero_and_trains_per_column():
    torch.manual_seed(1)
    layer = QuantumLinear(4, bias=True)
    assert layer.bias.shape == (12,) and torch.equal(layer.bias.detach(), torch.zeros(12))
    x = torch.rand(3, 4)
    assert torch.equal(layer(x), QuantumLayer.forward(layer, x))
    optimizer = torch.optim.SGD([layer.bias], lr=0.1)
    target = torch.arange(12.0)
    ((layer(x) - target) ** 2).mean().backward()
    optimizer.step()
    assert len(set(layer.bias.detach().tolist())) == 12
    assert "bias" in layer.state_dict()


def test_arguments():
    assert QuantumLinear(7).out_features == 21
    layer = QuantumLinear(3, n_layers=2.0, shots=100.9)
    assert layer.n_layers == 2 and isinstance(layer.n_layers, int) and layer.shots == 100
    assert QuantumLinear(2, bias=1).use_bias is True
    with pytest.raises(TypeError, match="'backend'"):
        QuantumLinear(3, backend=None)
    with pytest.raises(TypeError, match="'n_qubits'"):
        QuantumLinear("3")
