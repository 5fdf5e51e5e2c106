#pragma once
// The Pauli basis of n-qubit matrices. A Pauli string is indexed in base 4: digit q (I = 0, X = 1,
// Y = 2, Z = 3) is the letter on qubit q, and qubit q is bit q of the matrix indices (the engine's
// bit order). Both transforms cost n * 4^n: for each X pattern x the entries A[k, k ^ x] go
// through one Walsh-Hadamard transform over the Z pattern.

#include <cstdint>
#include <span>
#include <vector>

#include "orvessa/common/types.hpp"

namespace orvessa::tomography {

// Matrices of up to 2^8 rows (4^8 Pauli strings).
inline constexpr int kMaxPauliQubits = 8;

// Throws std::invalid_argument unless 0 <= n_qubits <= kMaxPauliQubits; `what` names the caller.
void check_pauli_qubits(int n_qubits, const char* what);

// Base-4 index of the string with X on x_mask and Z on z_mask (Y where both are set).
Index pauli_index(Index x_mask, Index z_mask) noexcept;

// In place: values[s] <- sum_o (-1)^{|o & s|} values[o]; the size must be a power of two.
void walsh_hadamard(std::span<double> values) noexcept;
void walsh_hadamard(std::span<Complex> values) noexcept;

// The index and phase tables of one width, built once and shared by repeated transforms.
class PauliTransform {
 public:
  // Throws std::invalid_argument outside 0..kMaxPauliQubits.
  explicit PauliTransform(int n_qubits);

  int n_qubits() const noexcept { return n_qubits_; }
  Index dim() const noexcept { return dim_; }

  // coefficients[i] = tr(P_i A) for the row-major dim x dim matrix A (dim^2 outputs).
  void coefficients(const Complex* matrix, Complex* out) const;
  // matrix = sum_i coefficients[i] P_i, row-major dim x dim.
  void expansion(const Complex* coefficients, Complex* matrix) const;

 private:
  int n_qubits_;
  Index dim_;
  std::vector<Index> index_;    // x * dim + z -> base-4 index
  std::vector<Complex> phase_;  // i^{|x & z|}: the Hermitian string over X^x Z^z
};

// One-off transforms (build the tables, then transform).
void pauli_coefficients(const Complex* matrix, int n_qubits, Complex* coefficients);
void pauli_expansion(const Complex* coefficients, int n_qubits, Complex* matrix);

}  // namespace orvessa::tomography
