#include "orvessa/simulation/circuit.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "orvessa/simulation/types.hpp"

namespace orvessa::simulation {
namespace {

constexpr std::string_view kNames[kOpCodeCount] = {"H",  "X",    "Y",   "Z",     "S",   "T",
                                                   "RX", "RY",   "RZ",  "PHASE", "GPI", "GPI2",
                                                   "MS", "SWAP", "SDG", "TDG"};

std::string describe(std::size_t position, OpCode code) {
  return "op " + std::to_string(position) + " (" + std::string(op_name(code)) + ")";
}

}  // namespace

std::string_view op_name(OpCode code) noexcept {
  const auto index = static_cast<int>(code);
  return index >= 0 && index < kOpCodeCount ? kNames[index] : "unknown";
}

int op_arity(OpCode code) noexcept { return code == OpCode::kMS || code == OpCode::kSwap ? 2 : 1; }

bool op_is_parameterised(OpCode code) noexcept {
  switch (code) {
    case OpCode::kRX:
    case OpCode::kRY:
    case OpCode::kRZ:
    case OpCode::kPhase:
    case OpCode::kGPI:
    case OpCode::kGPI2:
    case OpCode::kMS:
      return true;
    default:
      return false;
  }
}

Circuit::Circuit(int n_qubits) : n_qubits_(n_qubits) {
  if (n_qubits < 1 || n_qubits > kMaxQubits) {
    throw std::invalid_argument("circuit needs between 1 and " + std::to_string(kMaxQubits) +
                                " qubits, got " + std::to_string(n_qubits));
  }
}

void Circuit::add(Op op) {
  const std::size_t position = ops_.size();
  const auto code_index = static_cast<int>(op.code);
  if (code_index < 0 || code_index >= kOpCodeCount) {
    throw std::invalid_argument("op " + std::to_string(position) + " has unknown op code " +
                                std::to_string(code_index));
  }
  const int arity = op_arity(op.code);
  if (static_cast<int>(op.targets.size()) != arity) {
    throw std::invalid_argument(describe(position, op.code) + " needs " + std::to_string(arity) +
                                " target qubit(s), got " + std::to_string(op.targets.size()));
  }
  std::vector<int> qubits(op.targets);
  qubits.insert(qubits.end(), op.controls.begin(), op.controls.end());
  for (int q : qubits) {
    if (q < 0 || q >= n_qubits_) {
      throw std::invalid_argument(describe(position, op.code) + " acts on qubit " +
                                  std::to_string(q) + ", outside [0, " + std::to_string(n_qubits_) +
                                  ")");
    }
  }
  std::sort(qubits.begin(), qubits.end());
  const auto repeated = std::adjacent_find(qubits.begin(), qubits.end());
  if (repeated != qubits.end()) {
    throw std::invalid_argument(describe(position, op.code) + " uses qubit " +
                                std::to_string(*repeated) + " more than once");
  }
  if (op.param >= 0) n_params_ = std::max(n_params_, op.param + 1);
  ops_.push_back(std::move(op));
}

void Circuit::check_params(std::span<const double> params) const {
  if (static_cast<int>(params.size()) < n_params_) {
    throw std::invalid_argument("circuit uses " + std::to_string(n_params_) +
                                " parameters, got a vector of " + std::to_string(params.size()));
  }
}

}  // namespace orvessa::simulation
