"""Qiskit operations read through the kit's own rewrite: checked, batched, multi-target."""

import pytest
import qiskit
from qiskit.circuit import Parameter as QiskitParameter
from qiskit.circuit.library import HGate, MCMTGate, RC3XGate, RCCXGate, RYGate, XXPlusYYGate, ZGate
from qiskit.quantum_info import Operator

from orvessa.core.unified_circuit import UnifiedCircuit
from support import circuits


def _with_hadamards(gate, qubits=None):
    width = gate.num_qubits
    source = qiskit.QuantumCircuit(width)
    source.h(range(width))
    source.append(gate, qubits if qubits is not None else list(range(width)))
    return source


def _reads_with_the_kits_unitary(source):
    circuit = UnifiedCircuit.from_qiskit(source)
    expected = Operator(source).reverse_qargs().data
    return circuits.equal_up_to_phase(circuits.engine_unitary(circuit), expected)


@pytest.mark.parametrize(
    "gate",
    [
        RCCXGate().control(2, annotated=False),
        RC3XGate().control(2, annotated=False),
        RCCXGate().control(1, ctrl_state=0, annotated=False),
        RC3XGate().control(2, annotated=True),
    ],
    ids=["rccx_c2", "rc3x_c2", "rccx_open", "rc3x_annotated"],
)
def test_a_wrong_kit_rewrite_is_not_imported(gate):
    # The kit's transpile rewrites the first two wrongly; the gate's own definition is right.
    assert _reads_with_the_kits_unitary(_with_hadamards(gate))


@pytest.mark.parametrize(
    "gate, qubits",
    [
        (MCMTGate(RYGate(0.3), 2, 2), [3, 0, 1, 2]),
        (MCMTGate(HGate(), 1, 3), [1, 3, 0, 2]),
        (MCMTGate(ZGate(), 2, 2, ctrl_state=1), [0, 1, 2, 3]),
        (MCMTGate(RYGate(-0.8), 1, 3, ctrl_state=0), [2, 0, 3, 1]),
    ],
    ids=["ry_2c2t", "h_1c3t", "z_open", "ry_open"],
)
def test_multi_target_gates_convert(gate, qubits):
    source = qiskit.QuantumCircuit(4)
    source.h(range(4))
    source.append(gate, qubits)
    assert _reads_with_the_kits_unitary(source)


def test_operations_that_need_the_kit_go_to_it_once_per_circuit(monkeypatch):
    calls = []
    original = qiskit.transpile

    def counted(*args, **kwargs):
        calls.append(args)
        return original(*args, **kwargs)

    monkeypatch.setattr(qiskit, "transpile", counted)
    source = qiskit.QuantumCircuit(3)
    source.h(range(3))
    for index in range(60):
        source.ecr(index % 3, (index + 1) % 3)
        source.iswap(0, 2)
        source.append(XXPlusYYGate(0.1 * index, 0.2), [1, 2])
        source.dcx(2, 1)
    assert _reads_with_the_kits_unitary(source)
    assert len(calls) == 1


def test_a_symbolic_block_rewritten_by_the_kit_binds_to_the_kits_unitary():
    t = QiskitParameter("t")
    block = qiskit.QuantumCircuit(2, name="block")
    block.rx(t, 0)
    block.cx(0, 1)
    block.ry(t, 1)
    source = qiskit.QuantumCircuit(3)
    source.h(range(3))
    source.append(block.to_gate(), [2, 0])
    circuit = UnifiedCircuit.from_qiskit(source)
    assert circuit.get_parameter_names() == ["t"]
    expected = Operator(source.assign_parameters({t: 0.37})).reverse_qargs().data
    assert circuits.equal_up_to_phase(circuits.engine_unitary(circuit.bind_parameters({"t": 0.37})), expected)


def test_a_rewrite_that_borrows_idle_qubits_is_made_again_alone():
    # Beside a wider operation, the kit may rewrite a block's multi-controlled X with the idle
    # qubits above the block as ancillas, which are not the block's.
    from qiskit.circuit.library import QFTGate

    block = qiskit.QuantumCircuit(6, name="block")
    block.mcx([0, 1, 2, 3, 4], 5)
    block.h(0)
    source = qiskit.QuantumCircuit(9)
    source.h(range(9))
    source.append(QFTGate(9), range(9))
    source.append(block.to_gate(), [3, 0, 1, 2, 4, 5])
    assert _reads_with_the_kits_unitary(source)


def test_a_gate_conditioned_the_older_way_is_refused():
    # Qiskit before 2.0 kept c_if as the gate's own condition; the gate alone looks unconditioned.
    from types import SimpleNamespace

    from orvessa.core.circuit_converters import QiskitConverter

    conditioned = SimpleNamespace(name="x", params=[], num_clbits=0, condition=("c", 1))
    with pytest.raises(ValueError, match="conditioned on measured bits"):
        QiskitConverter._add_qiskit_instruction(UnifiedCircuit(1), conditioned, [0])
