/*
 * Tests Pauli expectations, sampling, circuit unitaries and batched simulation against dense or
 * direct computations from reference.hpp. Pauli strings put character q on qubit q. Every random
 * case uses a fixed seed. Error cases check that bad qubits, sizes and shot counts throw.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "orvessa/simulation/batch.hpp"
#include "orvessa/simulation/expectation.hpp"
#include "orvessa/simulation/sampling.hpp"
#include "orvessa/simulation/simulator.hpp"
#include "orvessa/simulation/unitary.hpp"
#include "reference.hpp"

namespace orvessa::simulation {
namespace {

using testing::random_state;

// Dense Pauli matrix for the reference expectation.
testing::DenseMatrix pauli_matrix(const std::string& text, int n) {
  const Index dim = Index{1} << n;
  testing::DenseMatrix m(dim * dim, Complex{});
  // Builds the matrix one column at a time. For basis state k, X and Y flip bit q to find the row
  // j, Z gives -1 where bit q is 1, and Y gives i where it is 0 and -i where it is 1. Any other
  // letter, such as I, changes nothing. E.g. "Y" with k = 0 gives j = 1 and phase i, the
  // lower-left entry of Y.
  for (Index k = 0; k < dim; ++k) {
    Index j = k;
    Complex phase = 1.0;
    for (std::size_t q = 0; q < text.size(); ++q) {
      const bool bit = (k >> q) & 1;
      if (text[q] == 'X') j ^= Index{1} << q;
      if (text[q] == 'Z' && bit) phase = -phase;
      if (text[q] == 'Y') {
        j ^= Index{1} << q;
        phase *= bit ? Complex{0, -1} : Complex{0, 1};
      }
    }
    m[j * dim + k] = phase;
  }
  return m;
}

TEST(Expectation, PauliStringsMatchDenseMatrices) {
  std::mt19937_64 rng(1);
  const std::string letters = "IXYZ";
  for (int n = 1; n <= 8; ++n) {
    const auto state = random_state(n, rng);
    for (int round = 0; round < 10; ++round) {
      std::string text;
      for (int q = 0; q < n; ++q) text += letters[rng() % 4];
      const auto applied = testing::multiply(pauli_matrix(text, n), state);
      Complex reference{};
      // The reference is the sum of conj(state[k]) times (P state)[k]; only its real part is
      // compared.
      for (std::size_t k = 0; k < state.size(); ++k) reference += std::conj(state[k]) * applied[k];
      EXPECT_NEAR(expectation({state.data(), n}, parse_pauli(text)), reference.real(), 1e-12)
          << text;
    }
  }
}

TEST(Expectation, SumsBatchesAndRangeChecks) {
  std::mt19937_64 rng(2);
  const int n = 4;
  const auto a = random_state(n, rng);
  const auto b = random_state(n, rng);
  // The empty string is the identity, so its expectation is 1 for a unit-norm state; "XIY" touches
  // only three of the four qubits.
  const std::vector<PauliTerm> terms = {parse_pauli("ZZ"), parse_pauli("XIY"), parse_pauli("")};
  const std::vector<double> coefficients = {0.5, -2.0, 1.5};
  double expected = 0.0;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    expected += coefficients[t] * expectation({a.data(), n}, terms[t]);
  }
  EXPECT_NEAR(pauli_sum_expectation({a.data(), n}, terms, coefficients), expected, 1e-12);
  EXPECT_NEAR(expectation({a.data(), n}, terms[2]), 1.0, 1e-12);

  std::vector<Complex> both(a);
  both.insert(both.end(), b.begin(), b.end());
  // The two states are stored back to back; the table has one row per state and one column per
  // term, so entry 3 + 1 is state b, term 1.
  const auto table = batch_expectations(both.data(), 2, n, terms);
  ASSERT_EQ(table.size(), 6u);
  EXPECT_NEAR(table[3 + 1], expectation({b.data(), n}, terms[1]), 1e-12);

  // Five characters reach qubit 4 of a four-qubit state.
  EXPECT_THROW(expectation({a.data(), n}, parse_pauli("IIIIX")), std::invalid_argument);
  // One coefficient is given for three terms.
  EXPECT_THROW(pauli_sum_expectation({a.data(), n}, terms, std::vector<double>{1.0}),
               std::invalid_argument);
}

TEST(Sampling, MarginalsFollowTheListedOrder) {
  // |q2 q1 q0> = |1 0 1>: index 5.
  std::vector<Complex> state(8);
  state[5] = 1.0;
  const std::vector<int> qubits = {2, 1};
  const auto probs = marginal_probabilities({state.data(), 3}, qubits);
  // Bit 0 is qubit 2 (= 1), bit 1 is qubit 1 (= 0): outcome 1.
  EXPECT_DOUBLE_EQ(probs[1], 1.0);
  EXPECT_DOUBLE_EQ(std::accumulate(probs.begin(), probs.end(), 0.0), 1.0);
  // Qubit 3 is out of range for three qubits, and a repeated qubit is refused.
  EXPECT_THROW(marginal_probabilities({state.data(), 3}, std::vector<int>{3}),
               std::invalid_argument);
  EXPECT_THROW(marginal_probabilities({state.data(), 3}, std::vector<int>{1, 1}),
               std::invalid_argument);
}

TEST(Sampling, CountsFollowTheDistributionAndTheSeed) {
  // Outcome 1 has zero weight, so it is left out of outcomes and counts[1] belongs to outcome 2;
  // the same seed gives the same counts.
  const std::vector<double> weights = {0.5, 0.0, 0.25, 0.25};
  const auto first = sample_counts(weights, 40000, 17);
  const auto again = sample_counts(weights, 40000, 17);
  EXPECT_EQ(first.outcomes, again.outcomes);
  EXPECT_EQ(first.counts, again.counts);
  ASSERT_EQ(first.outcomes, (std::vector<Index>{0, 2, 3}));
  EXPECT_EQ(std::accumulate(first.counts.begin(), first.counts.end(), std::int64_t{0}), 40000);
  EXPECT_NEAR(first.counts[0] / 40000.0, 0.5, 0.015);
  EXPECT_NEAR(first.counts[1] / 40000.0, 0.25, 0.015);
  // Zero shots give empty outcomes; negative shots or all-zero weights throw.
  EXPECT_TRUE(sample_counts(weights, 0, 1).outcomes.empty());
  EXPECT_THROW(sample_counts(weights, -1, 1), std::invalid_argument);
  EXPECT_THROW(sample_counts(std::vector<double>{0.0, 0.0}, 5, 1), std::invalid_argument);
}

TEST(Sampling, LargeShotNumbersRunInBatches) {
  const std::vector<double> weights = {0.2, 0.3, 0.0, 0.5};
  const std::int64_t shots = 5'000'000;  // more than one batch of draws
  const auto sampled = sample_counts(weights, shots, 3);
  ASSERT_EQ(sampled.outcomes, (std::vector<Index>{0, 1, 3}));
  EXPECT_EQ(std::accumulate(sampled.counts.begin(), sampled.counts.end(), std::int64_t{0}), shots);
  // Each count is compared with the weight of its own outcome, because outcome 2 is missing.
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_NEAR(static_cast<double>(sampled.counts[k]) / shots, weights[sampled.outcomes[k]],
                0.002);
  }
}

TEST(Sampling, OutcomeTextInBothOrders) {
  const std::vector<Index> outcomes = {1, 6};
  // Outcomes are written back to back, three characters each. 1 is "100" with qubit 0 first and
  // "001" with qubit 0 last; 6 is "011" and "110".
  EXPECT_EQ(format_outcomes(outcomes, 3, BitOrder::kQubit0First), "100011");
  EXPECT_EQ(format_outcomes(outcomes, 3, BitOrder::kQubit0Last), "001110");
}

TEST(Unitary, ColumnsMatchTheDenseProduct) {
  std::mt19937_64 rng(4);
  for (int n = 1; n <= 6; ++n) {
    const Circuit circuit = testing::random_circuit(n, 25, 2, rng);
    const StateVector u = circuit_unitary(circuit, {});
    const Index dim = Index{1} << n;
    for (Index j = 0; j < dim; ++j) {
      std::vector<Complex> basis(dim);
      basis[j] = 1.0;
      const auto column = testing::reference_state(circuit, {}, basis);
      // Column j is stored contiguously at offset j * dim and must equal the circuit applied to
      // basis state j.
      ASSERT_LT(testing::max_difference(u.data() + j * dim, column), 1e-12);
    }
  }
  // One qubit past kMaxUnitaryQubits throws length_error, even for an empty circuit.
  EXPECT_THROW(circuit_unitary(Circuit(kMaxUnitaryQubits + 1), {}), std::length_error);
}

TEST(Batch, RowsAreTheCircuitAtEachParameterVector) {
  std::mt19937_64 rng(8);
  const int n = 5;
  const Circuit circuit = testing::random_circuit(n, 30, 1, rng, 2);
  const std::vector<double> params = {0.1, 0.2, -1.0, 2.0, 0.7, 0.7};
  // Six parameters are read as three rows of two: row 1 runs the circuit with {-1.0, 2.0} from the
  // zero state.
  const StateVector states = batch_states(circuit, params, 3, 2);
  const Index size = Index{1} << n;
  for (Index row = 0; row < 3; ++row) {
    const std::vector<double> p(params.begin() + 2 * row, params.begin() + 2 * row + 2);
    const auto expected = testing::reference_state(circuit, p, testing::zero_state(n));
    ASSERT_LT(testing::max_difference(states.data() + row * size, expected), 1e-12);
  }
  std::vector<double> fidelities(9);
  // Entry (i, j) is |<state i|state j>|^2 in a row-major 3 x 3 table, so the diagonal is 1 for
  // normalized states.
  fidelity_matrix(states.data(), 3, states.data(), 3, size, fidelities.data());
  for (Index i = 0; i < 3; ++i) {
    EXPECT_NEAR(fidelities[i * 3 + i], 1.0, 1e-12);
    for (Index j = 0; j < 3; ++j) {
      const Complex overlap =
          inner_product({states.data() + i * size, n}, {states.data() + j * size, n});
      EXPECT_NEAR(fidelities[i * 3 + j], std::norm(overlap), 1e-12);
    }
  }
  // Four rows need eight values but six are given. In the next call three values match three rows
  // of one, so that refusal does not come from the total length.
  EXPECT_THROW(batch_states(circuit, params, 4, 2), std::invalid_argument);
  EXPECT_THROW(batch_states(circuit, std::vector<double>{1.0, 2.0, 3.0}, 3, 1),
               std::invalid_argument);
}

}  // namespace
}  // namespace orvessa::simulation
