/*
 * Converts between a 2^n x 2^n matrix and its Pauli-basis values tr(P A). Each Pauli string is a
 * pair of bit masks (x, z), and pauli_index packs the pair into a base-4 index with one digit per
 * qubit. PauliTransform precomputes that index and the phase i^{|x & z|} for every pair. It then
 * handles each x with one Walsh-Hadamard transform over the entries A[k, k ^ x]. The free
 * functions build a new transform on every call.
 */
#include "orvessa/tomography/pauli_basis.hpp"

#include <bit>
#include <stdexcept>
#include <string>

namespace orvessa::tomography {
namespace {

// Moves bit q of `mask` to bit 2q.
Index spread(Index mask) noexcept {
  Index out = 0;
  // For example, mask 0b101 becomes 0b010001: bit 0 stays in place and bit 2 moves to bit 4.
  for (int q = 0; mask != 0; ++q, mask >>= 1) out |= (mask & 1) << (2 * q);
  return out;
}

Complex i_power(int k) noexcept {
  // Only k mod 4 matters, and k & 3 gives it for the non-negative popcounts passed here.
  switch (k & 3) {
    case 0:
      return {1.0, 0.0};
    case 1:
      return {0.0, 1.0};
    case 2:
      return {-1.0, 0.0};
    default:
      return {0.0, -1.0};
  }
}

template <class T>
void transform(std::span<T> values) noexcept {
  const std::size_t size = values.size();
  // An unnormalised in-place butterfly that assumes size is a power of two. Applying it twice
  // multiplies every value by size. For example, {a, b} becomes {a + b, a - b}.
  for (std::size_t half = 1; half < size; half <<= 1) {
    for (std::size_t block = 0; block < size; block += 2 * half) {
      for (std::size_t k = block; k < block + half; ++k) {
        const T a = values[k], b = values[k + half];
        values[k] = a + b;
        values[k + half] = a - b;
      }
    }
  }
}

}  // namespace

void check_pauli_qubits(int n_qubits, const char* what) {
  if (n_qubits < 0 || n_qubits > kMaxPauliQubits) {
    throw std::invalid_argument(std::string(what) + " handles 0 to " +
                                std::to_string(kMaxPauliQubits) + " qubits, got " +
                                std::to_string(n_qubits));
  }
}

// Digit (x, z): I (0, 0) = 0, X (1, 0) = 1, Y (1, 1) = 2, Z (0, 1) = 3, so its low bit is x ^ z
// and its high bit is z.
Index pauli_index(Index x_mask, Index z_mask) noexcept {
  // For example, x = 1 and z = 1 on qubit 0 give spread(0) | spread(1) << 1 = 2, which is Y.
  return spread(x_mask ^ z_mask) | (spread(z_mask) << 1);
}

void walsh_hadamard(std::span<double> values) noexcept { transform(values); }
void walsh_hadamard(std::span<Complex> values) noexcept { transform(values); }

PauliTransform::PauliTransform(int n_qubits) : n_qubits_(n_qubits), dim_(0) {
  check_pauli_qubits(n_qubits, "Pauli transform");
  dim_ = Index{1} << n_qubits;
  // Each table has dim^2 entries, one per (x, z) pair; for example, 3 qubits give 64.
  index_.resize(dim_ * dim_);
  phase_.resize(dim_ * dim_);
  for (Index x = 0; x < dim_; ++x) {
    for (Index z = 0; z < dim_; ++z) {
      index_[x * dim_ + z] = pauli_index(x, z);
      phase_[x * dim_ + z] = i_power(std::popcount(x & z));
    }
  }
}

// P_(x,z) |k> = i^{|x & z|} (-1)^{|k & z|} |k ^ x>, so tr(P A) = i^{|x & z|} sum_k
// (-1)^{|k & z|} A[k, k ^ x].
void PauliTransform::coefficients(const Complex* matrix, Complex* out) const {
  std::vector<Complex> row(dim_);
  for (Index x = 0; x < dim_; ++x) {
    // row[k] = A[k, k ^ x]. After the transform, row[z] is sum_k (-1)^{|k & z|} A[k, k ^ x], and
    // the phase then turns it into tr(P_(x,z) A).
    for (Index k = 0; k < dim_; ++k) row[k] = matrix[k * dim_ + (k ^ x)];
    transform(std::span<Complex>(row));
    const Index* index = index_.data() + x * dim_;
    const Complex* phase = phase_.data() + x * dim_;
    for (Index z = 0; z < dim_; ++z) out[index[z]] = phase[z] * row[z];
  }
}

// A[k ^ x, k] = sum_z c_(x,z) i^{|x & z|} (-1)^{|k & z|}.
void PauliTransform::expansion(const Complex* coefficients, Complex* matrix) const {
  std::vector<Complex> row(dim_);
  for (Index x = 0; x < dim_; ++x) {
    const Index* index = index_.data() + x * dim_;
    const Complex* phase = phase_.data() + x * dim_;
    for (Index z = 0; z < dim_; ++z) row[z] = coefficients[index[z]] * phase[z];
    transform(std::span<Complex>(row));
    // No 1/dim factor is applied. Expanding the values from coefficients() therefore gives dim
    // times the original matrix, and expand in state reconstruction scales by 2^-n to undo it.
    for (Index k = 0; k < dim_; ++k) matrix[(k ^ x) * dim_ + k] = row[k];
  }
}

void pauli_coefficients(const Complex* matrix, int n_qubits, Complex* coefficients) {
  PauliTransform(n_qubits).coefficients(matrix, coefficients);
}

void pauli_expansion(const Complex* coefficients, int n_qubits, Complex* matrix) {
  PauliTransform(n_qubits).expansion(coefficients, matrix);
}

}  // namespace orvessa::tomography
