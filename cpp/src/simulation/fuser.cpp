#include "orvessa/simulation/fuser.hpp"

#include <optional>

#include "orvessa/simulation/gate_matrices.hpp"
#include "orvessa/simulation/kernels.hpp"

namespace orvessa::simulation {
namespace {

KernelOp kernel_op(const Op& op, double angle) {
  switch (op.code) {
    case OpCode::kSwap:
      return swap_op(op.targets[0], op.targets[1], op.controls);
    case OpCode::kMS:
      return two_qubit_op(op.targets[0], op.targets[1], two_qubit_matrix(op.code, angle),
                          op.controls);
    default:
      return one_qubit_op(op.targets[0], single_qubit_matrix(op.code, angle), op.controls);
  }
}

}  // namespace

std::vector<KernelOp> kernel_ops(const Circuit& circuit, std::span<const double> params,
                                 bool fuse) {
  circuit.check_params(params);
  std::vector<KernelOp> out;
  out.reserve(circuit.ops().size());
  std::vector<std::optional<Matrix2>> pending(static_cast<std::size_t>(circuit.n_qubits()));
  const auto flush = [&](int q) {
    auto& slot = pending[static_cast<std::size_t>(q)];
    if (slot) out.push_back(one_qubit_op(q, *slot));
    slot.reset();
  };
  for (const Op& op : circuit.ops()) {
    const double angle = op.angle_for(params);
    if (fuse && op.controls.empty() && op_arity(op.code) == 1) {
      const Matrix2 m = single_qubit_matrix(op.code, angle);
      auto& slot = pending[static_cast<std::size_t>(op.targets[0])];
      slot = slot ? multiply(m, *slot) : m;
      continue;
    }
    for (int q : op.controls) flush(q);
    auto& target_slot = pending[static_cast<std::size_t>(op.targets[0])];
    if (fuse && target_slot && op.controls.size() == 1 && op_arity(op.code) == 1) {
      // U on t, then M on t controlled by c: U where c is 0 and M.U where c is 1, in the one
      // pass U needed anyway, so the controlled gate costs nothing.
      const int t = op.targets[0], c = op.controls[0];
      const Matrix2 m = single_qubit_matrix(op.code, angle);
      out.push_back(select_op(t, c, *target_slot, multiply(m, *target_slot)));
      target_slot.reset();
      continue;
    }
    for (int q : op.targets) flush(q);
    out.push_back(kernel_op(op, angle));
  }
  for (int q = 0; q < circuit.n_qubits(); ++q) flush(q);
  return out;
}

}  // namespace orvessa::simulation
