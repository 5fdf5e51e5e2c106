#pragma once
// Basic types of the engine and its bit order, shared by every area.
//
// Bit order: amplitude index k holds the basis state whose qubit q is bit q of k, so qubit 0 is
// the least significant bit. Measurement outcomes, marginal probabilities and reduced density
// matrices over a qubit list use the same rule: bit i of an outcome is the i-th listed qubit.
// format_outcomes (simulation/sampling.hpp) writes outcomes as text with qubit 0 first or last.

#include <complex>
#include <cstddef>
#include <cstdint>

namespace orvessa {

using Complex = std::complex<double>;
using Index = std::uint64_t;

// The widest state the engine allocates: 2^kMaxQubits amplitudes (16 GiB at 30 qubits).
inline constexpr int kMaxQubits = 30;

// A mutable view of 2^n_qubits amplitudes owned elsewhere (a NumPy array, a batch row, a block).
struct StateView {
  Complex* data = nullptr;
  int n_qubits = 0;

  Index size() const noexcept { return Index{1} << n_qubits; }
};

struct ConstStateView {
  const Complex* data = nullptr;
  int n_qubits = 0;

  Index size() const noexcept { return Index{1} << n_qubits; }
};

// Inserts a zero bit at `position`, shifting the higher bits of `value` up by one.
inline constexpr Index insert_zero_bit(Index value, int position) noexcept {
  const Index low = value & ((Index{1} << position) - 1);
  return ((value - low) << 1) | low;
}

}  // namespace orvessa
