/*
 * Validates a circuit as ops are appended. The constructor bounds the qubit count. `add` rejects
 * an op with an unknown code, the wrong number of targets, an out-of-range qubit or a repeated
 * qubit, and only then records it. It also tracks how many parameter slots the ops reference,
 * which `check_params` later compares with a parameter vector's length.
 */
#include "orvessa/simulation/circuit.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "orvessa/common/types.hpp"

namespace orvessa::simulation {
namespace {

std::string describe(std::size_t position, OpCode code) {
  return "op " + std::to_string(position) + " (" + std::string(op_name(code)) + ")";
}

}  // namespace

Circuit::Circuit(int n_qubits) : n_qubits_(n_qubits) {
  // The qubit count must lie in [1, kMaxQubits].
  if (n_qubits < 1 || n_qubits > kMaxQubits) {
    throw std::invalid_argument("circuit needs between 1 and " + std::to_string(kMaxQubits) +
                                " qubits, got " + std::to_string(n_qubits));
  }
}

void Circuit::add(Op op) {
  // The index this op will take, used only in error messages.
  const std::size_t position = ops_.size();
  if (!is_known_op(op.code)) {
    throw std::invalid_argument("op " + std::to_string(position) + " has unknown op code " +
                                std::to_string(static_cast<int>(op.code)));
  }
  const int arity = op_arity(op.code);
  if (static_cast<int>(op.targets.size()) != arity) {
    throw std::invalid_argument(describe(position, op.code) + " needs " + std::to_string(arity) +
                                " target qubit(s), got " + std::to_string(op.targets.size()));
  }
  // Targets and controls are pooled so that a qubit used as both a target and a control is caught
  // as a repeat.
  std::vector<int> qubits(op.targets);
  qubits.insert(qubits.end(), op.controls.begin(), op.controls.end());
  for (int q : qubits) {
    if (q < 0 || q >= n_qubits_) {
      throw std::invalid_argument(describe(position, op.code) + " acts on qubit " +
                                  std::to_string(q) + ", outside [0, " + std::to_string(n_qubits_) +
                                  ")");
    }
  }
  // Sorting puts equal qubits side by side for `adjacent_find`; for example, targets {2} and
  // controls {0, 2} become {0, 2, 2}.
  std::sort(qubits.begin(), qubits.end());
  const auto repeated = std::adjacent_find(qubits.begin(), qubits.end());
  if (repeated != qubits.end()) {
    throw std::invalid_argument(describe(position, op.code) + " uses qubit " +
                                std::to_string(*repeated) + " more than once");
  }
  // A negative `param` means the op has no parameter. The slot count is the highest index + 1, so
  // ops using slots 0 and 4 need 5 entries.
  if (op.param >= 0) n_params_ = std::max(n_params_, op.param + 1);
  ops_.push_back(std::move(op));
}

void Circuit::check_params(std::span<const double> params) const {
  // Only a vector that is too short is rejected; a longer one passes.
  if (static_cast<int>(params.size()) < n_params_) {
    throw std::invalid_argument("circuit uses " + std::to_string(n_params_) +
                                " parameters, got a vector of " + std::to_string(params.size()));
  }
}

}  // namespace orvessa::simulation
