/*
 * Builds the dense matrix of a weighted sum of Pauli strings. Each term's factors, given as flat
 * bit and letter columns split by term_offsets, are first multiplied into one PauliProduct of the
 * form phase · X^x Z^z with x and z as bit masks; the matrix then receives, for every term, one
 * signed entry per column. multiply_factors runs the same product step for a single string. The
 * result is row-major, dim × dim with dim = 2^n_qubits.
 */
#include "orvessa/operators/pauli_sum_matrix.hpp"

#include <bit>
#include <stdexcept>
#include <string>

#include "orvessa/common/parallel.hpp"

namespace orvessa::operators {
namespace {

constexpr Complex kI{0.0, 1.0};

// phase * X^x Z^z times one factor on `bit`; Z^z X^x' = (-1)^{|z & x'|} X^x' Z^z.
void multiply_by(PauliProduct& product, int bit, PauliLetter letter) {
  const Index mask = Index{1} << bit;
  Index x = 0, z = 0;
  Complex phase{1.0, 0.0};
  switch (letter) {
    case PauliLetter::kI:
      return;
    case PauliLetter::kX:
      x = mask;
      break;
    case PauliLetter::kY:  // Y = i X Z
      x = mask;
      z = mask;
      phase = kI;
      break;
    case PauliLetter::kZ:
      z = mask;
      break;
  }
  // Moving the new X part left past the existing Z part flips the sign once per shared bit; e.g. a
  // product Z on bit 0 times X on bit 0 becomes -X Z with x = z = 1.
  if (std::popcount(product.z_mask & x) & 1) phase = -phase;
  product.phase *= phase;
  product.x_mask ^= x;
  product.z_mask ^= z;
}

// `what` and `index` name the factor's term (or the factor itself) in messages.
void check_factor(int bit, std::uint8_t letter, int limit, const char* what, std::size_t index) {
  if (bit < 0 || bit >= limit) {
    throw std::invalid_argument(std::string(what) + " " + std::to_string(index) + ": bit " +
                                std::to_string(bit) + " is outside [0, " + std::to_string(limit) +
                                ")");
  }
  // Codes above 3 are rejected before the cast to PauliLetter, so multiply_by only sees its four
  // cases.
  if (letter > 3) {
    throw std::invalid_argument(std::string(what) + " " + std::to_string(index) + ": letter code " +
                                std::to_string(letter) +
                                " is not one of 0 (I), 1 (X), 2 (Y), 3 (Z)");
  }
}

}  // namespace

PauliProduct multiply_factors(std::span<const int> bits, std::span<const std::uint8_t> letters) {
  if (bits.size() != letters.size()) {
    throw std::invalid_argument(std::to_string(bits.size()) + " factor bits but " +
                                std::to_string(letters.size()) + " letters");
  }
  PauliProduct product;
  for (std::size_t f = 0; f < bits.size(); ++f) {
    // With no qubit count here, bits are only checked against 64.
    check_factor(bits[f], letters[f], 64, "factor", f);
    multiply_by(product, bits[f], static_cast<PauliLetter>(letters[f]));
  }
  return product;
}

std::vector<Complex> pauli_sum_matrix(int n_qubits, std::span<const std::int64_t> term_offsets,
                                      std::span<const int> bits,
                                      std::span<const std::uint8_t> letters,
                                      std::span<const Complex> coefficients) {
  if (n_qubits < 0 || n_qubits > kMaxMatrixQubits) {
    throw std::invalid_argument("Pauli sum matrices of 0 to " + std::to_string(kMaxMatrixQubits) +
                                " qubits are supported, got " + std::to_string(n_qubits));
  }
  const std::size_t n_terms = coefficients.size();
  // term_offsets needs one entry more than coefficients and must span the factor columns exactly;
  // a decrease inside is caught per term below.
  if (term_offsets.size() != n_terms + 1 || bits.size() != letters.size() ||
      term_offsets.front() != 0 || term_offsets.back() != static_cast<std::int64_t>(bits.size())) {
    throw std::invalid_argument("Pauli sum arrays disagree on the number of terms or factors");
  }
  std::vector<PauliProduct> products(n_terms);
  for (std::size_t t = 0; t < n_terms; ++t) {
    const std::int64_t begin = term_offsets[t], end = term_offsets[t + 1];
    if (end < begin) {
      throw std::invalid_argument("term " + std::to_string(t) + " has a negative factor count");
    }
    for (std::int64_t f = begin; f < end; ++f) {
      const auto i = static_cast<std::size_t>(f);
      // Factors must name bits below n_qubits, so every product's masks index inside the matrix.
      check_factor(bits[i], letters[i], n_qubits, "term", t);
      multiply_by(products[t], bits[i], static_cast<PauliLetter>(letters[i]));
    }
  }
  const Index dim = Index{1} << n_qubits;
  std::vector<Complex> matrix(dim * dim, Complex{});
  for (std::size_t t = 0; t < n_terms; ++t) {
    const Complex weight = coefficients[t] * products[t].phase;
    // A term whose weight is exactly zero adds nothing and is skipped.
    if (weight == Complex{}) continue;
    const Index x = products[t].x_mask, z = products[t].z_mask;
    // X^x Z^z |k> = (-1)^{|k & z|} |k ^ x>: column k has its one entry in row k ^ x, so the
    // columns of one term never share an entry.
    parallel_for(dim, dim, [&](Index begin, Index end) {
      for (Index k = begin; k < end; ++k) {
        // E.g. one qubit, Y on bit 0 with coefficient c: x = z = 1 and weight = c·i, so column 0
        // gets c·i in row 1 and column 1 gets -c·i in row 0, which is c·Y.
        matrix[(k ^ x) * dim + k] += (std::popcount(k & z) & 1) ? -weight : weight;
      }
    });
  }
  return matrix;
}

}  // namespace orvessa::operators
