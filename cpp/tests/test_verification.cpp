/*
 * Tests phase_aligned_distance, which compares two dim x dim matrices stored as flat vectors while
 * ignoring a global phase. `random_unitary` supplies unitary inputs, `transposed` flips the
 * storage order, and `reference_distance` writes the distance out with a full trace and an
 * explicit phase. Together they check four things: a phase change gives no distance, tiny
 * rotations are resolved, results match the reference in both storage orders, and a zero trace is
 * handled. Mismatched or empty sizes must throw with a specific message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "orvessa/verification/unitary_distance.hpp"

namespace orvessa::verification {
namespace {

using Matrix = std::vector<Complex>;  // dim x dim, row-major

// A random unitary: Gram-Schmidt over the rows of a complex Gaussian matrix.
Matrix random_unitary(std::size_t dim, std::mt19937_64& rng) {
  // Each row has its projections on earlier rows removed and is then normalised, so the rows are
  // orthonormal and the matrix is unitary.
  std::normal_distribution<double> normal;
  Matrix u(dim * dim);
  for (auto& z : u) z = {normal(rng), normal(rng)};
  for (std::size_t r = 0; r < dim; ++r) {
    Complex* row = u.data() + r * dim;
    for (std::size_t p = 0; p < r; ++p) {
      const Complex* prev = u.data() + p * dim;
      Complex dot{};
      for (std::size_t k = 0; k < dim; ++k) dot += std::conj(prev[k]) * row[k];
      // Earlier rows are already unit length, so subtracting dot * prev removes the whole
      // projection.
      for (std::size_t k = 0; k < dim; ++k) row[k] -= dot * prev[k];
    }
    double norm = 0.0;
    for (std::size_t k = 0; k < dim; ++k) norm += std::norm(row[k]);
    for (std::size_t k = 0; k < dim; ++k) row[k] /= std::sqrt(norm);
  }
  return u;
}

Matrix transposed(const Matrix& u, std::size_t dim) {
  Matrix t(u.size());
  for (std::size_t i = 0; i < dim; ++i)
    for (std::size_t j = 0; j < dim; ++j) t[j * dim + i] = u[i * dim + j];
  return t;
}

// The definition written out with a full trace and an explicit phase angle.
double reference_distance(const Matrix& a, const Matrix& b, std::size_t dim) {
  Complex trace{};
  for (std::size_t i = 0; i < dim; ++i)
    for (std::size_t k = 0; k < dim; ++k) trace += std::conj(b[k * dim + i]) * a[k * dim + i];
  // The unit phase with the trace's argument minimises ||A - phase B||_F; a zero trace has
  // argument 0, so the phase is 1.
  const Complex phase = std::polar(1.0, std::arg(trace));
  double sum = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) sum += std::norm(a[k] - phase * b[k]);
  return std::sqrt(sum / static_cast<double>(dim));
}

double distance(const Matrix& a, const Matrix& b, std::size_t dim) {
  return phase_aligned_distance(a, b, dim);
}

TEST(PhaseAlignedDistance, AGlobalPhaseIsNoDistance) {
  std::mt19937_64 rng(3);
  const std::size_t dim = 8;
  const Matrix u = random_unitary(dim, rng);
  Matrix shifted = u;
  for (auto& z : shifted) z *= std::polar(1.0, 2.1);
  // Identical inputs must give exactly zero.
  EXPECT_EQ(distance(u, u, dim), 0.0);
  EXPECT_LT(distance(u, shifted, dim), 1e-15);
}

TEST(PhaseAlignedDistance, TinyDifferencesAreResolved) {
  // exp(-i eps Z / 2) against the identity: distance sqrt(2 - 2 cos(eps / 2)) ~ eps / 2, far
  // below what the trace shortcut can see.
  for (const double eps : {1e-6, 1e-9, 1e-12}) {
    const Matrix identity = {1.0, 0.0, 0.0, 1.0};
    const Matrix rz = {std::polar(1.0, -eps / 2), 0.0, 0.0, std::polar(1.0, eps / 2)};
    // The tolerance scales with eps, so each case is held to a relative accuracy of 1e-6.
    EXPECT_NEAR(distance(rz, identity, 2), eps / 2, eps * 1e-6) << eps;
  }
}

TEST(PhaseAlignedDistance, MatchesTheDefinitionInEitherStorageOrder) {
  std::mt19937_64 rng(5);
  for (const std::size_t dim : {2u, 16u, 256u}) {  // 256: a threaded sum over several ranges
    const Matrix a = random_unitary(dim, rng), b = random_unitary(dim, rng);
    const double expected = reference_distance(a, b, dim);
    EXPECT_NEAR(distance(a, b, dim), expected, 1e-12) << dim;
    // Transposing both matrices changes neither the Frobenius norm nor tr(B^dagger A), so the
    // expected value is unchanged.
    EXPECT_NEAR(distance(transposed(a, dim), transposed(b, dim), dim), expected, 1e-12) << dim;
  }
}

TEST(PhaseAlignedDistance, AVanishingTraceKeepsThePhaseAtOne) {
  // tr(Z^dagger I) = 0: ||I - Z||_F / sqrt 2 = sqrt 2.
  const Matrix identity = {1.0, 0.0, 0.0, 1.0};
  const Matrix z = {1.0, 0.0, 0.0, -1.0};
  EXPECT_DOUBLE_EQ(distance(identity, z, 2), std::sqrt(2.0));
}

TEST(PhaseAlignedDistance, RefusesSizesThatDisagree) {
  const Matrix two(4), three(9);
  EXPECT_THROW(distance(two, three, 2), std::invalid_argument);
  EXPECT_THROW(distance(three, two, 3), std::invalid_argument);
  // A zero dimension is refused even though the sizes agree.
  EXPECT_THROW(distance(Matrix{}, Matrix{}, 0), std::invalid_argument);
  try {
    distance(two, three, 2);
  } catch (const std::invalid_argument& error) {
    // The message names the second matrix and the expected shape.
    EXPECT_STREQ(error.what(), "u2 holds 9 entries, not 2 x 2");
  }
}

}  // namespace
}  // namespace orvessa::verification
