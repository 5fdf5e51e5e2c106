#pragma once
// The engine's compact circuit form: a qubit count and a list of ops. An op is a gate kind, its
// target qubits, any number of control qubits (the op acts only where every control is 1) and
// one angle, fixed or taken from a parameter slot so that one circuit serves many parameter
// vectors. Unitaries follow Cirq's definitions of the gates.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "orvessa/simulation/types.hpp"

namespace orvessa::simulation {

enum class OpCode : std::int32_t {
  kH = 0,
  kX = 1,
  kY = 2,
  kZ = 3,
  kS = 4,
  kT = 5,
  kRX = 6,     // exp(-i angle X / 2)
  kRY = 7,     // exp(-i angle Y / 2)
  kRZ = 8,     // exp(-i angle Z / 2)
  kPhase = 9,  // diag(1, e^{i angle})
  kGPI = 10,   // rz(angle) x rz(-angle) = [[0, e^{-i angle}], [e^{i angle}, 0]]
  kGPI2 = 11,  // rz(angle) x^0.5 rz(-angle), x^0.5 as in Cirq (global phase e^{i pi/4})
  kMS = 12,    // (XX)^(angle / pi) = e^{i angle/2} exp(-i angle XX / 2)
  kSwap = 13,
  kSdg = 14,
  kTdg = 15,
};

inline constexpr int kOpCodeCount = 16;

std::string_view op_name(OpCode code) noexcept;
// Number of target qubits of a kind (1 or 2).
int op_arity(OpCode code) noexcept;
bool op_is_parameterised(OpCode code) noexcept;

struct Op {
  OpCode code = OpCode::kH;
  std::vector<int> targets;
  std::vector<int> controls;
  double angle = 0.0;
  int param = -1;  // >= 0: the angle is entry `param` of the parameter vector

  double angle_for(std::span<const double> params) const noexcept {
    return param >= 0 ? params[static_cast<std::size_t>(param)] : angle;
  }
};

class Circuit {
 public:
  // Throws std::invalid_argument unless 1 <= n_qubits <= kMaxQubits.
  explicit Circuit(int n_qubits);

  // Validates and appends: known kind, the kind's target count, every qubit in range, no qubit
  // twice within the op. Errors name the op's position, kind and offending qubit.
  void add(Op op);

  int n_qubits() const noexcept { return n_qubits_; }
  const std::vector<Op>& ops() const noexcept { return ops_; }
  // One more than the largest parameter slot used (0 when every angle is fixed).
  int n_params() const noexcept { return n_params_; }

  // Throws std::invalid_argument when `params` is shorter than n_params().
  void check_params(std::span<const double> params) const;

 private:
  int n_qubits_;
  int n_params_ = 0;
  std::vector<Op> ops_;
};

}  // namespace orvessa::simulation
