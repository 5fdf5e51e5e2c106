#pragma once
// The passes' view of a circuit-model gate list, packed once per call into columns.
//
// Kinds are the circuit model's seventeen kinds in its own order (not the simulation's op codes).
// Qubits are kept as given, without a range check: the analyses accept any integers, and the
// passes that rebuild a circuit leave range checks to the circuit model. Each gate carries the
// one number the passes read, the "angle" of RX, RY and RZ or the "phi" of GPI and GPI2, with a
// state saying what kind of value the caller found there.

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvessa::passes {

enum class GateKind : std::int32_t {
  kH = 0,
  kX = 1,
  kY = 2,
  kZ = 3,
  kS = 4,
  kT = 5,
  kRX = 6,
  kRY = 7,
  kRZ = 8,
  kCNOT = 9,
  kCZ = 10,
  kSWAP = 11,
  kGPI = 12,
  kGPI2 = 13,
  kMS = 14,
  kCCX = 15,
  kCSWAP = 16,
};

inline constexpr std::int32_t kGateKindCount = 17;
// A kind the circuit model does not define (a field replaced after construction): it never takes
// part in a match, a run or a product.
inline constexpr std::int32_t kUnknownKind = -1;

enum class AngleState : std::uint8_t {
  kFloat = 0,        // a binary64 number: sums are taken here
  kAbsent = 1,       // no entry (or no parameter map): counts 0
  kOtherNumber = 2,  // another real number type: `angles` holds its conversion for products,
                     // but sums are left to the caller so that the number type is kept
  kNotNumber = 3,    // a symbolic parameter or any other value: no product, no sum here
};

bool is_rotation(std::int32_t kind) noexcept;
// The number of targets the circuit model requires of a kind: 1, 2, or 0 for any number (CCX,
// CSWAP); -1 for an unknown kind.
std::int32_t needed_targets(std::int32_t kind) noexcept;

struct GateTable {
  std::span<const std::int32_t> kinds;
  std::span<const std::int64_t> target_offsets;  // size() + 1 entries into `targets`
  std::span<const std::int64_t> targets;
  std::span<const std::int64_t> control_offsets;  // size() + 1 entries into `controls`
  std::span<const std::int64_t> controls;
  std::span<const double> angles;  // empty, or one per gate
  std::span<const std::uint8_t> angle_states;

  std::size_t size() const noexcept { return kinds.size(); }
  std::int32_t kind(std::size_t g) const noexcept { return kinds[g]; }
  std::span<const std::int64_t> targets_of(std::size_t g) const noexcept;
  std::span<const std::int64_t> controls_of(std::size_t g) const noexcept;
  bool has_controls(std::size_t g) const noexcept {
    return control_offsets[g + 1] > control_offsets[g];
  }
  // Exactly one target, and it is `qubit`.
  bool only_target_is(std::size_t g, std::int64_t qubit) const noexcept;
  // `qubit` among the targets, or among the controls.
  bool touches(std::size_t g, std::int64_t qubit) const noexcept;
  bool has_angles() const noexcept { return !angles.empty(); }
  AngleState angle_state(std::size_t g) const noexcept {
    return static_cast<AngleState>(angle_states[g]);
  }

  // Throws std::invalid_argument unless the columns agree in length, the offsets start at 0,
  // never decrease and end at the length of their qubit column, the angle states are known, and
  // (with `needs_angles`) every gate has an angle entry.
  void check(bool needs_angles) const;
};

}  // namespace orvessa::passes
