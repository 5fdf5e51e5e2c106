/*
 * Tests pauli_sum_matrix, which builds the dense row-major matrix of a weighted sum of Pauli
 * products from flat columns. Offsets split the factor lists per term, bits name each factor's
 * qubit, and letters 0 to 3 pick I, X, Y or Z in kPaulis order. The expected matrices come from
 * multiplying embedded single-factor matrices.
 */
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "orvessa/operators/pauli_sum_matrix.hpp"

namespace orvessa::operators {
namespace {

using Matrix = std::vector<Complex>;  // row-major

const std::array<std::array<Complex, 4>, 4> kPaulis = {{
    {{1.0, 0.0, 0.0, 1.0}},
    {{0.0, 1.0, 1.0, 0.0}},
    {{0.0, Complex(0, -1), Complex(0, 1), 0.0}},
    {{1.0, 0.0, 0.0, -1.0}},
}};

Matrix identity(Index dim) {
  Matrix m(dim * dim, Complex{});
  for (Index i = 0; i < dim; ++i) m[i * dim + i] = 1.0;
  return m;
}

Matrix multiply(const Matrix& a, const Matrix& b, Index dim) {
  Matrix c(dim * dim, Complex{});
  // A plain triple loop for c = a * b, with every matrix dim x dim and row-major.
  for (Index i = 0; i < dim; ++i)
    for (Index k = 0; k < dim; ++k)
      for (Index j = 0; j < dim; ++j) c[i * dim + j] += a[i * dim + k] * b[k * dim + j];
  return c;
}

// The letter's 2 x 2 matrix on `bit` of the index, built entry by entry.
Matrix embedded(int bit, std::uint8_t letter, int n) {
  const Index dim = Index{1} << n;
  Matrix m(dim * dim, Complex{});
  for (Index row = 0; row < dim; ++row) {
    for (Index col = 0; col < dim; ++col) {
      // Only entries whose row and column agree on every bit except `bit` are nonzero; e.g. bit 1,
      // row 2, column 0 takes kPaulis[letter][2].
      if ((row & ~(Index{1} << bit)) != (col & ~(Index{1} << bit))) continue;
      m[row * dim + col] = kPaulis[letter][(row >> bit & 1) * 2 + (col >> bit & 1)];
    }
  }
  return m;
}

TEST(PauliSumMatrix, FactorsOnOneBitMultiplyInTheirOrder) {
  // X then Z is XZ = -iY = [[0, -1], [1, 0]].
  const std::vector<std::int64_t> offsets = {0, 2};
  const std::vector<int> bits = {0, 0};
  const std::vector<std::uint8_t> letters = {1, 3};
  const std::vector<Complex> coefficients = {1.0};
  const Matrix m = pauli_sum_matrix(1, offsets, bits, letters, coefficients);
  EXPECT_EQ(m, (Matrix{0.0, -1.0, 1.0, 0.0}));
  const PauliProduct zx = multiply_factors(std::vector<int>{0, 0}, std::vector<std::uint8_t>{3, 1});
  // The product is kept as phase times X^x_mask times Z^z_mask: ZX = -XZ, so both masks hold bit 0
  // and the phase is -1.
  EXPECT_EQ(zx.x_mask, 1u);
  EXPECT_EQ(zx.z_mask, 1u);
  EXPECT_EQ(zx.phase, Complex(-1.0, 0.0));  // ZX = -XZ
}

TEST(PauliSumMatrix, RandomSumsMatchDenseProducts) {
  std::mt19937_64 rng(3);
  std::uniform_int_distribution<int> letter(0, 3), count(0, 5);
  std::normal_distribution<double> gauss;
  for (int n : {1, 2, 4}) {
    const Index dim = Index{1} << n;
    std::uniform_int_distribution<int> bit(0, n - 1);
    std::vector<std::int64_t> offsets = {0};
    std::vector<int> bits;
    std::vector<std::uint8_t> letters;
    std::vector<Complex> coefficients;
    Matrix expected(dim * dim, Complex{});
    for (int t = 0; t < 6; ++t) {
      Matrix product = identity(dim);
      // Each term has zero to five factors, on any bit and possibly repeated, each multiplied on
      // the right to follow the listed-order rule; a term with none stays the identity.
      for (int f = count(rng); f > 0; --f) {
        bits.push_back(bit(rng));
        letters.push_back(static_cast<std::uint8_t>(letter(rng)));
        product = multiply(product, embedded(bits.back(), letters.back(), n), dim);
      }
      // Each term's end is appended, so term t owns factors offsets[t] up to offsets[t+1].
      offsets.push_back(static_cast<std::int64_t>(bits.size()));
      coefficients.emplace_back(gauss(rng), gauss(rng));
      for (Index i = 0; i < dim * dim; ++i) expected[i] += coefficients.back() * product[i];
    }
    const Matrix m = pauli_sum_matrix(n, offsets, bits, letters, coefficients);
    for (Index i = 0; i < dim * dim; ++i) EXPECT_NEAR(std::abs(m[i] - expected[i]), 0.0, 1e-12);
  }
}

TEST(PauliSumMatrix, RefusesBadBitsLettersAndSizes) {
  const std::vector<std::int64_t> offsets = {0, 1};
  const std::vector<Complex> one = {1.0};
  // Bit 2 on two qubits, letter 4, too many qubits, and offsets claiming two factors where one is
  // given each throw.
  EXPECT_THROW(pauli_sum_matrix(2, offsets, std::vector<int>{2}, std::vector<std::uint8_t>{1}, one),
               std::invalid_argument);
  EXPECT_THROW(pauli_sum_matrix(2, offsets, std::vector<int>{0}, std::vector<std::uint8_t>{4}, one),
               std::invalid_argument);
  EXPECT_THROW(pauli_sum_matrix(kMaxMatrixQubits + 1, offsets, std::vector<int>{0},
                                std::vector<std::uint8_t>{1}, one),
               std::invalid_argument);
  EXPECT_THROW(pauli_sum_matrix(2, std::vector<std::int64_t>{0, 2}, std::vector<int>{0},
                                std::vector<std::uint8_t>{1}, one),
               std::invalid_argument);
  // Zero qubits give a 1 x 1 matrix: the empty product is 1, times the coefficient 3.
  const Matrix scalar =
      pauli_sum_matrix(0, std::vector<std::int64_t>{0, 0}, {}, {}, std::vector<Complex>{3.0});
  EXPECT_EQ(scalar, (Matrix{3.0}));
}

}  // namespace
}  // namespace orvessa::operators
