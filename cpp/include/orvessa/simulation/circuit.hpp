#pragma once
// The engine's compact circuit form: a qubit count and a list of ops. An op is a gate kind, its
// target qubits, any number of control qubits (the op acts only where every control is 1) and
// one angle, fixed or taken from a parameter slot so that one circuit serves many parameter
// vectors. Unitaries follow Cirq's definitions of the gates.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "orvessa/common/types.hpp"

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

inline constexpr int kOpCodeCount = static_cast<int>(OpCode::kTdg) + 1;

// What the engine and the Python lowering know of a kind, in one place.
struct OpFacts {
  OpCode code;
  std::string_view name;
  int arity;  // number of target qubits
  bool parameterised;
};

// Indexed by op code.
inline constexpr std::array<OpFacts, kOpCodeCount> kOpFacts = {{
    {OpCode::kH, "H", 1, false},
    {OpCode::kX, "X", 1, false},
    {OpCode::kY, "Y", 1, false},
    {OpCode::kZ, "Z", 1, false},
    {OpCode::kS, "S", 1, false},
    {OpCode::kT, "T", 1, false},
    {OpCode::kRX, "RX", 1, true},
    {OpCode::kRY, "RY", 1, true},
    {OpCode::kRZ, "RZ", 1, true},
    {OpCode::kPhase, "PHASE", 1, true},
    {OpCode::kGPI, "GPI", 1, true},
    {OpCode::kGPI2, "GPI2", 1, true},
    {OpCode::kMS, "MS", 2, true},
    {OpCode::kSwap, "SWAP", 2, false},
    {OpCode::kSdg, "SDG", 1, false},
    {OpCode::kTdg, "TDG", 1, false},
}};

// A kind added to the enum without its row (or a row out of place) fails to compile.
consteval bool op_facts_in_code_order() {
  for (int k = 0; k < kOpCodeCount; ++k) {
    if (static_cast<int>(kOpFacts[static_cast<std::size_t>(k)].code) != k) return false;
    if (kOpFacts[static_cast<std::size_t>(k)].name.empty()) return false;
  }
  return true;
}
static_assert(op_facts_in_code_order(), "kOpFacts must hold one row per OpCode, in code order");

constexpr bool is_known_op(OpCode code) noexcept {
  return static_cast<int>(code) >= 0 && static_cast<int>(code) < kOpCodeCount;
}
// Facts of a known kind (callers check is_known_op for codes from outside).
constexpr const OpFacts& op_facts(OpCode code) noexcept {
  return kOpFacts[static_cast<std::size_t>(code)];
}
constexpr std::string_view op_name(OpCode code) noexcept {
  return is_known_op(code) ? op_facts(code).name : "unknown";
}
constexpr int op_arity(OpCode code) noexcept { return op_facts(code).arity; }
constexpr bool op_is_parameterised(OpCode code) noexcept { return op_facts(code).parameterised; }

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
