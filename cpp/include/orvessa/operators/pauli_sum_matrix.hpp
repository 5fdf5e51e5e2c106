#pragma once
// Dense matrices of weighted sums of Pauli products. A product is held as phase * X^x Z^z over
// bit masks of the matrix index, so multiplying factors is mask arithmetic and writing one term
// touches each of its 2^n non-zero entries once.

#include <cstdint>
#include <span>
#include <vector>

#include "orvessa/common/types.hpp"

namespace orvessa::operators {

// Letter codes of the factors: I, X, Y, Z.
enum class PauliLetter : std::uint8_t { kI = 0, kX = 1, kY = 2, kZ = 3 };

// phase * X^x_mask Z^z_mask (Z applied first).
struct PauliProduct {
  Index x_mask = 0;
  Index z_mask = 0;
  Complex phase{1.0, 0.0};
};

// The widest dense matrix written: 2^14 rows (4 GiB).
inline constexpr int kMaxMatrixQubits = 14;

// Multiplies the factors left to right: on one bit, X then Z gives XZ = -iY. Throws
// std::invalid_argument for a letter code above 3 or a bit outside [0, 64).
PauliProduct multiply_factors(std::span<const int> bits, std::span<const std::uint8_t> letters);

// sum_t coefficients[t] * P_t as a row-major 2^n x 2^n matrix, where P_t is the product of the
// factors [term_offsets[t], term_offsets[t + 1]) of `bits` and `letters`. Errors name the term
// and the offending bit or letter.
std::vector<Complex> pauli_sum_matrix(int n_qubits, std::span<const std::int64_t> term_offsets,
                                      std::span<const int> bits,
                                      std::span<const std::uint8_t> letters,
                                      std::span<const Complex> coefficients);

}  // namespace orvessa::operators
