/*
 * Tests the reduced-state and measure functions against density matrices built directly from
 * amplitudes. `outer` turns an amplitude vector into |psi><psi|, and `bell` supplies the two-qubit
 * Bell amplitudes. The tests check three things: the state-vector and density-matrix paths agree,
 * known states (Bell, product, maximally mixed, partly entangled) give their textbook concurrence,
 * negativity, entropy, purity and fidelity, and bad qubit lists or dimensions throw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "orvessa/quantum_info/density_matrix.hpp"
#include "orvessa/quantum_info/measures.hpp"
#include "reference.hpp"

namespace orvessa::quantum_info {
namespace {

// Maps the vector without copying it and multiplies it by its conjugate transpose, so the result
// is Hermitian with trace equal to the squared norm.
DensityMatrix outer(const std::vector<Complex>& psi) {
  const Eigen::Map<const Eigen::VectorXcd> v(psi.data(), static_cast<Eigen::Index>(psi.size()));
  return v * v.adjoint();
}

// Index 0 is |00> and index 3 is |11>, each with amplitude 1/sqrt 2.
std::vector<Complex> bell() {
  const double r = std::sqrt(0.5);
  return {r, 0.0, 0.0, r};
}

TEST(ReducedStates, StateAndDensityPathsAgreeAndKeepTheListedOrder) {
  std::mt19937_64 rng(12);
  const int n = 5;
  const auto psi = testing::random_state(n, rng);
  // The first listed qubit becomes bit 0 of the reduced index, so reduced row 1 has qubit 3 set;
  // the loop below checks exactly that order.
  const std::vector<int> keep = {3, 0};
  const DensityMatrix from_state = reduced_density_matrix({psi.data(), n}, keep);
  const DensityMatrix from_matrix = partial_trace(outer(psi), n, keep);
  EXPECT_LT((from_state - from_matrix).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_NEAR(from_state.trace().real(), 1.0, 1e-12);
  // Entry (1, 0): qubit 3 is 1 in the row, qubit 0 is 0 in both.
  Complex expected{};
  // Sums over all 32 basis states with qubits 3 and 0 clear, pairing each with the state that also
  // sets qubit 3 (e | 8), which traces out qubits 1, 2 and 4.
  for (Index e = 0; e < 32; ++e) {
    if ((e >> 3 & 1) || (e & 1)) continue;
    expected += psi[e | 8] * std::conj(psi[e]);
  }
  EXPECT_NEAR(std::abs(from_state(1, 0) - expected), 0.0, 1e-12);
  // Qubit 5 does not exist among 5 qubits; a 32 x 32 matrix claimed to hold 4 qubits has the wrong
  // dimension.
  EXPECT_THROW(reduced_density_matrix({psi.data(), n}, std::vector<int>{5}), std::invalid_argument);
  EXPECT_THROW(partial_trace(outer(psi), 4, keep), std::invalid_argument);
}

TEST(Measures, BellStateFigures) {
  const DensityMatrix rho = outer(bell());
  EXPECT_NEAR(concurrence(rho), 1.0, 1e-10);
  EXPECT_NEAR(negativity(rho, 2, std::vector<int>{0}), 0.5, 1e-10);
  EXPECT_NEAR(purity(rho), 1.0, 1e-12);
  // Either half of a Bell state is maximally mixed: one unit of entropy in the default base, ln 2
  // in base e, purity 1/2, while the whole pure state has zero entropy.
  const DensityMatrix half = reduced_density_matrix({bell().data(), 2}, std::vector<int>{1});
  EXPECT_NEAR(von_neumann_entropy(half), 1.0, 1e-12);
  EXPECT_NEAR(von_neumann_entropy(half, std::exp(1.0)), std::log(2.0), 1e-12);
  EXPECT_NEAR(purity(half), 0.5, 1e-12);
  EXPECT_NEAR(von_neumann_entropy(rho), 0.0, 1e-10);
}

TEST(Measures, ProductAndMixedStates) {
  const DensityMatrix product = outer({1.0, 0.0, 0.0, 0.0});
  EXPECT_NEAR(concurrence(product), 0.0, 1e-10);
  EXPECT_NEAR(negativity(product, 2, std::vector<int>{1}), 0.0, 1e-10);
  // I/4 is the maximally mixed two-qubit state: no entanglement and two units of entropy.
  const DensityMatrix mixed = DensityMatrix::Identity(4, 4) / 4.0;
  EXPECT_NEAR(concurrence(mixed), 0.0, 1e-10);
  EXPECT_NEAR(von_neumann_entropy(mixed), 2.0, 1e-12);
  // Partly entangled pure state cos(pi/8)|00> + sin(pi/8)|11>: concurrence sin(pi/4).
  const double c = std::cos(M_PI / 8), s = std::sin(M_PI / 8);
  EXPECT_NEAR(concurrence(outer({c, 0.0, 0.0, s})), std::sin(M_PI / 4), 1e-10);
  // A 2 x 2 matrix is a single qubit, which concurrence refuses.
  EXPECT_THROW(concurrence(DensityMatrix::Identity(2, 2)), std::invalid_argument);
}

TEST(Measures, FidelitiesAgreeAcrossForms) {
  std::mt19937_64 rng(21);
  const int n = 3;
  const auto psi = testing::random_state(n, rng);
  const auto phi = testing::random_state(n, rng);
  // The pure-pure fidelity is the reference for the mixed forms; the matrix-matrix path gets the
  // looser 1e-7 tolerance.
  const double pure = state_fidelity(ConstStateView{psi.data(), n}, ConstStateView{phi.data(), n});
  EXPECT_NEAR(state_fidelity(ConstStateView{psi.data(), n}, outer(phi)), pure, 1e-12);
  EXPECT_NEAR(state_fidelity(outer(psi), outer(phi)), pure, 1e-7);
  const DensityMatrix mixed = DensityMatrix::Identity(8, 8) / 8.0;
  // Square roots of the zero eigenvalues of a pure state carry ~1e-8 of rounding.
  EXPECT_NEAR(state_fidelity(mixed, outer(psi)), 1.0 / 8.0, 1e-7);
  EXPECT_NEAR(state_fidelity(mixed, mixed), 1.0, 1e-10);
}

TEST(ReducedStates, PartialTransposeSwapsOnlyTheListedQubits) {
  DensityMatrix rho(4, 4);
  // Entry (r, c) holds (i, -i) with i = 4r + c, so every entry is distinct and a moved entry can
  // be located.
  for (int i = 0; i < 16; ++i) rho(i / 4, i % 4) = Complex(i, -i);
  const DensityMatrix t = partial_transpose(rho, 2, std::vector<int>{0});
  // Row 1 (q0 = 1), column 2 (q1 = 1): comes from row 0, column 3.
  EXPECT_EQ(t(1, 2), rho(0, 3));
  const DensityMatrix full = partial_transpose(rho, 2, std::vector<int>{0, 1});
  // Transposing every qubit is the full transpose.
  EXPECT_LT((full - rho.transpose()).cwiseAbs().maxCoeff(), 1e-15);
}

}  // namespace
}  // namespace orvessa::quantum_info
