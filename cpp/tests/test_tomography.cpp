/*
 * Tests the Pauli-basis transforms and the two state-reconstruction methods against dense matrices
 * built here. `letter_matrix` and `pauli_string` build Pauli strings from 2-bit digits per qubit.
 * `exact_data` uses them to compute the exact outcome probabilities of a state in every basis
 * drawn from a letter set. The tests check four things: coefficients equal traces with those
 * strings and invert back, linear inversion and maximum likelihood recover random pure states from
 * exact data, Paulis never measured stay zero, and malformed data throws.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "orvessa/tomography/pauli_basis.hpp"
#include "orvessa/tomography/state_reconstruction.hpp"

namespace orvessa::tomography {
namespace {

using Eigen::MatrixXcd;

// Digit 0 is I, 1 is X, 2 is Y and any other value is Z.
MatrixXcd letter_matrix(int digit) {
  MatrixXcd m(2, 2);
  const Complex i(0, 1);
  switch (digit) {
    case 0:
      m << 1, 0, 0, 1;
      break;
    case 1:
      m << 0, 1, 1, 0;
      break;
    case 2:
      m << 0, -i, i, 0;
      break;
    default:
      m << 1, 0, 0, -1;
  }
  return m;
}

// Kronecker product with qubit n - 1 as the leading factor (qubit q is bit q of the index).
MatrixXcd pauli_string(Index index, int n) {
  MatrixXcd m = MatrixXcd::Identity(1, 1);
  // Starting from a 1 x 1 identity, each step Kronecker-multiplies by the next factor, so qubit n
  // - 1 ends up leading; for n = 2 and index 0b1101, qubit 1 gives Z and qubit 0 gives X, yielding
  // Z (x) X.
  for (int q = n - 1; q >= 0; --q) {
    const MatrixXcd f = letter_matrix(static_cast<int>(index >> (2 * q) & 3));
    MatrixXcd k(m.rows() * 2, m.cols() * 2);
    for (Eigen::Index r = 0; r < m.rows(); ++r)
      for (Eigen::Index c = 0; c < m.cols(); ++c) k.block(2 * r, 2 * c, 2, 2) = m(r, c) * f;
    m = k;
  }
  return m;
}

MatrixXcd random_pure_state(int n, std::mt19937_64& rng) {
  std::normal_distribution<double> gauss;
  Eigen::VectorXcd psi(Eigen::Index{1} << n);
  // Normalising complex Gaussian amplitudes gives a random pure state; its projector is returned.
  for (auto& a : psi) a = Complex(gauss(rng), gauss(rng));
  psi.normalize();
  return psi * psi.adjoint();
}

// Every basis of n qubits (letters 1..3) with the exact outcome probabilities of rho.
struct ExactData {
  // `letters` holds n entries per basis with qubit 0 first; `probabilities` holds 2^n entries per
  // basis in outcome-index order.
  std::vector<std::uint8_t> letters;
  std::vector<double> probabilities;
};

ExactData exact_data(const MatrixXcd& rho, int n, const std::vector<int>& only_letters) {
  ExactData data;
  const Index size = Index{1} << n;
  Index n_bases = 1;
  // There are |only_letters|^n bases; b is read as base-|only_letters| digits with qubit 0 lowest,
  // so with {1, 2, 3} and n = 2, b = 5 gives letter 3 on qubit 0 and letter 2 on qubit 1.
  for (int q = 0; q < n; ++q) n_bases *= only_letters.size();
  for (Index b = 0; b < n_bases; ++b) {
    Index rest = b;
    std::vector<int> letters(static_cast<std::size_t>(n));
    for (int q = 0; q < n; ++q) {
      letters[static_cast<std::size_t>(q)] = only_letters[rest % only_letters.size()];
      rest /= only_letters.size();
      data.letters.push_back(static_cast<std::uint8_t>(letters[static_cast<std::size_t>(q)]));
    }
    for (Index o = 0; o < size; ++o) {
      // Projector: prod_q (I + (-1)^{o_q} sigma_q) / 2, expanded over subsets.
      MatrixXcd projector =
          MatrixXcd::Zero(static_cast<Eigen::Index>(size), static_cast<Eigen::Index>(size));
      // Each qubit subset s contributes the string with the basis letter on the qubits in s and
      // identity elsewhere; its sign flips once for each such qubit whose outcome bit is 1.
      for (Index s = 0; s < size; ++s) {
        Index index = 0;
        int sign = 1;
        for (int q = 0; q < n; ++q) {
          if (!(s >> q & 1)) continue;
          index |= static_cast<Index>(letters[static_cast<std::size_t>(q)]) << (2 * q);
          if (o >> q & 1) sign = -sign;
        }
        projector += static_cast<double>(sign) * pauli_string(index, n);
      }
      // Dividing by 2^n supplies the 1/2 from every factor of the product.
      projector /= static_cast<double>(size);
      // The outcome probability is tr(rho P).
      data.probabilities.push_back((rho * projector).trace().real());
    }
  }
  return data;
}

TEST(PauliBasis, TransformsMatchTracesWithDenseStringsAndInvertEachOther) {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> gauss;
  // n = 0 checks the 1 x 1 case with a single coefficient.
  for (int n : {0, 1, 3}) {
    const auto dim = Eigen::Index{1} << n;
    DensityMatrix a(dim, dim);
    for (auto& v : a.reshaped()) v = Complex(gauss(rng), gauss(rng));
    std::vector<Complex> c(static_cast<std::size_t>(dim * dim));
    pauli_coefficients(a.data(), n, c.data());
    for (Index i = 0; i < c.size(); ++i) {
      const Complex expected = (pauli_string(i, n) * MatrixXcd(a)).trace();
      EXPECT_NEAR(std::abs(c[i] - expected), 0.0, 1e-12);
    }
    DensityMatrix back(dim, dim);
    pauli_expansion(c.data(), n, back.data());
    // Pauli strings have squared trace norm equal to dim, so the expansion returns dim times the
    // original matrix.
    EXPECT_LT((back / static_cast<double>(dim) - a).cwiseAbs().maxCoeff(), 1e-12);
  }
  EXPECT_EQ(pauli_index(0b01, 0b11), 2u + (3u << 2));  // qubit 0 Y, qubit 1 Z
  EXPECT_THROW(check_pauli_qubits(kMaxPauliQubits + 1, "test"), std::invalid_argument);
}

TEST(StateReconstruction, ExactDataGiveTheStateBackByBothMethods) {
  std::mt19937_64 rng(9);
  for (int n : {1, 2, 3}) {
    const MatrixXcd rho = random_pure_state(n, rng);
    // Exact data over all 3^n bases of X, Y and Z letters.
    const auto data = exact_data(rho, n, {1, 2, 3});
    const BasisData view{n, data.letters, data.probabilities};
    const DensityMatrix linear = linear_inversion(view);
    EXPECT_LT((MatrixXcd(linear) - rho).cwiseAbs().maxCoeff(), 1e-12);
    const MleResult mle = maximum_likelihood(view, 10000, 1e-12);
    // Maximum likelihood is iterative, so only its estimate gets the loose 1e-4 tolerance; its
    // trace and Hermiticity are held much tighter.
    EXPECT_LT((MatrixXcd(mle.rho) - rho).cwiseAbs().maxCoeff(), 1e-4);
    EXPECT_NEAR(mle.rho.trace().real(), 1.0, 1e-12);
    EXPECT_LT((mle.rho - mle.rho.adjoint()).cwiseAbs().maxCoeff(), 1e-14);
  }
}

TEST(StateReconstruction, UnmeasuredPaulisStayZeroAndZeroOutcomesAreSkipped) {
  // One qubit, Z only, all weight on outcome 0.
  const std::vector<std::uint8_t> letters = {3};
  // Outcome 1 has zero probability, which must not make the estimate non-finite.
  const std::vector<double> probabilities = {1.0, 0.0};
  const BasisData view{1, letters, probabilities};
  const DensityMatrix linear = linear_inversion(view);
  EXPECT_NEAR(std::abs(linear(0, 0) - 1.0), 0.0, 1e-15);
  EXPECT_NEAR(std::abs(linear(0, 1)), 0.0, 1e-15);
  const MleResult mle = maximum_likelihood(view, 10000, 1e-10);
  EXPECT_TRUE(mle.rho.allFinite());
  EXPECT_NEAR(std::abs(mle.rho(0, 0) - 1.0), 0.0, 1e-12);
  EXPECT_NEAR(std::abs(mle.rho(1, 1)), 0.0, 1e-12);
  EXPECT_LE(mle.steps, 3);
  // Only Z on two qubits: the off-diagonal strings are never estimated.
  std::mt19937_64 rng(2);
  const MatrixXcd rho = random_pure_state(2, rng);
  // With Z alone on both qubits there is one basis, so only diagonal strings are estimated and the
  // off-diagonal entries come back zero.
  const auto data = exact_data(rho, 2, {3});
  const DensityMatrix diagonal = linear_inversion({2, data.letters, data.probabilities});
  for (Eigen::Index i = 0; i < 4; ++i) {
    for (Eigen::Index j = 0; j < 4; ++j) {
      const Complex expected = i == j ? rho(i, j) : Complex{};
      EXPECT_NEAR(std::abs(diagonal(i, j) - expected), 0.0, 1e-12);
    }
  }
}

TEST(StateReconstruction, RefusesMalformedData) {
  // Refused in turn: a letter outside 1..3, a negative probability, too few probabilities, a
  // negative step limit and too many qubits.
  const std::vector<std::uint8_t> bad_letter = {4};
  const std::vector<double> probabilities = {0.5, 0.5};
  EXPECT_THROW(linear_inversion({1, bad_letter, probabilities}), std::invalid_argument);
  const std::vector<std::uint8_t> z = {3};
  const std::vector<double> negative = {1.5, -0.5};
  EXPECT_THROW(linear_inversion({1, z, negative}), std::invalid_argument);
  const std::vector<double> short_data = {1.0};
  EXPECT_THROW(maximum_likelihood({1, z, short_data}, 10, 1e-10), std::invalid_argument);
  EXPECT_THROW(maximum_likelihood({1, z, probabilities}, -1, 1e-10), std::invalid_argument);
  EXPECT_THROW(linear_inversion({kMaxPauliQubits + 1, {}, {}}), std::invalid_argument);
}

}  // namespace
}  // namespace orvessa::tomography
