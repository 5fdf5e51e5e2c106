/*
 * Checks the adjoint routines against finite differences of exact simulations. For each row of a
 * flattened parameter table, adjoint_jacobian must return every term's expectation and its
 * derivative with respect to every slot. adjoint_vjp must equal those derivatives summed with
 * per-row cotangent weights. Small helpers build term lists, central-difference reference
 * derivatives and random parameter rows. The tests then cover small states, a large threaded state
 * and the refusals of mismatched arguments.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "orvessa/simulation/adjoint.hpp"
#include "orvessa/simulation/expectation.hpp"
#include "orvessa/simulation/simulator.hpp"
#include "reference.hpp"

namespace orvessa::simulation {
namespace {

std::vector<PauliTerm> parse_all(const std::vector<std::string>& texts) {
  std::vector<PauliTerm> terms;
  // Terms keep the order of the texts, so term t of the result comes from texts[t].
  for (const auto& text : texts) terms.push_back(parse_pauli(text));
  return terms;
}

// d<P_t>/d params[s] by central differences of exact expectations.
std::vector<double> central_differences(const Circuit& circuit, std::vector<double> params,
                                        const std::vector<PauliTerm>& terms) {
  // With h = 1e-5 the truncation error is of order h squared, about 1e-10, and the rounding error
  // of order machine epsilon over h, about 1e-11, both below the 1e-7 tolerance used by the tests.
  constexpr double h = 1e-5;
  // Laid out term-major: entry t * params.size() + s is the derivative of term t with respect to
  // slot s, the same layout as one row's block of adjoint_jacobian's output.
  std::vector<double> out(terms.size() * params.size());
  for (std::size_t s = 0; s < params.size(); ++s) {
    // params is a by-value copy, and restoring the saved value before the next slot means each
    // difference moves exactly one slot.
    const double saved = params[s];
    params[s] = saved + h;
    const StateVector plus = simulate(circuit, params);
    params[s] = saved - h;
    const StateVector minus = simulate(circuit, params);
    params[s] = saved;
    for (std::size_t t = 0; t < terms.size(); ++t) {
      // (f(x + h) - f(x - h)) / (2h), the symmetric difference quotient.
      out[t * params.size() + s] =
          (expectation(plus.view(), terms[t]) - expectation(minus.view(), terms[t])) / (2 * h);
    }
  }
  return out;
}

std::vector<double> random_row(std::size_t length, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> angle(-3.0, 3.0);
  std::vector<double> row(length);
  for (auto& value : row) value = angle(rng);
  return row;
}

// Every kind with and without controls, slots shared by several ops, fixed angles between them,
// and one slot more than the circuit uses.
TEST(Adjoint, JacobianMatchesCentralDifferences) {
  std::mt19937_64 rng(11);
  const std::vector<std::string> texts = {"Z", "IX", "YZI", "XXYZ", "IIZY", "I"};
  for (int n : {1, 2, 4}) {
    std::vector<PauliTerm> terms;
    for (const auto& text : texts) {
      // Keeps only terms no wider than n: for n = 1 that is "Z" and "I", for n = 2 also "IX", and
      // for n = 4 all six.
      if (static_cast<int>(text.size()) <= n) terms.push_back(parse_pauli(text));
    }
    for (int round = 0; round < 4; ++round) {
      const Circuit circuit = testing::random_circuit(n, 30, 2, rng, 5);
      // No op reads the extra slot, so the central difference there is exactly zero and the
      // adjoint derivative must match it.
      const std::size_t length = static_cast<std::size_t>(circuit.n_params()) + 1;
      const Index rows = 3;
      std::vector<double> table;
      // Row b of the flat table occupies [b * length, (b + 1) * length).
      for (Index b = 0; b < rows; ++b) {
        const auto row = random_row(length, rng);
        table.insert(table.end(), row.begin(), row.end());
      }
      const auto result = adjoint_jacobian(circuit, table, rows, length, terms);
      // One derivative per row, term and slot: 3 * terms * length entries, while values holds 3 *
      // terms.
      ASSERT_EQ(result.jacobian.size(), rows * terms.size() * length);
      for (Index b = 0; b < rows; ++b) {
        const std::vector<double> row(table.begin() + static_cast<long>(b * length),
                                      table.begin() + static_cast<long>((b + 1) * length));
        const StateVector psi = simulate(circuit, row);
        const auto expected = central_differences(circuit, row, terms);
        for (std::size_t t = 0; t < terms.size(); ++t) {
          // Values are compared at 1e-12, far tighter than the derivatives, since no finite
          // difference is involved.
          EXPECT_NEAR(result.values[b * terms.size() + t], expectation(psi.view(), terms[t]),
                      1e-12);
          for (std::size_t s = 0; s < length; ++s) {
            // Row-major over row, term and slot: (b * terms + t) * length + s.
            EXPECT_NEAR(result.jacobian[(b * terms.size() + t) * length + s],
                        expected[t * length + s], 1e-7)
                << "n=" << n << " round=" << round << " term=" << t << " slot=" << s;
          }
        }
      }
    }
  }
}

TEST(Adjoint, VectorJacobianProductIsTheWeightedJacobian) {
  std::mt19937_64 rng(12);
  const int n = 5;
  const auto terms = parse_all({"ZIIII", "IXIII", "IIYII", "IIIZZ", "XIIIY"});
  const Circuit circuit = testing::random_circuit(n, 40, 1, rng, 6);
  const std::size_t length = static_cast<std::size_t>(circuit.n_params());
  const Index rows = 4;
  std::vector<double> table, cotangents;
  std::uniform_real_distribution<double> weight(-2.0, 2.0);
  for (Index b = 0; b < rows; ++b) {
    const auto row = random_row(length, rng);
    table.insert(table.end(), row.begin(), row.end());
    // Row 2 gets all-zero cotangents, so its products must come out as zeros.
    for (std::size_t t = 0; t < terms.size(); ++t) cotangents.push_back(b == 2 ? 0.0 : weight(rng));
  }
  const auto jacobian = adjoint_jacobian(circuit, table, rows, length, terms);
  // One gradient of length slots per row, already summed over the terms.
  const auto vjp = adjoint_vjp(circuit, table, rows, length, terms, cotangents);
  for (Index b = 0; b < rows; ++b) {
    for (std::size_t s = 0; s < length; ++s) {
      double expected = 0.0;
      for (std::size_t t = 0; t < terms.size(); ++t) {
        expected += cotangents[b * terms.size() + t] *
                    jacobian.jacobian[(b * terms.size() + t) * length + s];
      }
      EXPECT_NEAR(vjp[b * length + s], expected, 1e-12);
    }
  }
}

// A state of 2^15 amplitudes takes the threaded kernels instead of one row per thread.
TEST(Adjoint, LargeStatesMatchCentralDifferences) {
  std::mt19937_64 rng(13);
  const int n = 15;
  // The second string has 15 characters, an X on the last qubit; "ZZ" is shorter than the circuit
  // and is still accepted.
  const auto terms = parse_all({"ZZ", std::string(14, 'I') + "X"});
  const Circuit circuit = testing::random_circuit(n, 12, 1, rng, 3);
  const auto row = random_row(static_cast<std::size_t>(circuit.n_params()), rng);
  const auto result = adjoint_jacobian(circuit, row, 1, row.size(), terms);
  const auto expected = central_differences(circuit, row, terms);
  // With a single row, result.jacobian and expected share the same term-major layout and compare
  // entry by entry.
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_NEAR(result.jacobian[k], expected[k], 1e-7);
  }
}

TEST(Adjoint, RefusesBadTablesAndTerms) {
  std::mt19937_64 rng(14);
  const Circuit circuit = testing::random_circuit(2, 10, 0, rng, 3);
  const auto terms = parse_all({"ZI"});
  // Six values, enough for two rows of three or three rows of two.
  const std::vector<double> table(6, 0.1);
  // Four rows of two need 8 values but the table holds 6.
  EXPECT_THROW(adjoint_jacobian(circuit, table, 4, 2, terms), std::invalid_argument);
  EXPECT_THROW(adjoint_jacobian(circuit, table, 3, 2, terms), std::invalid_argument);
  // A three-letter term on a two-qubit circuit is refused.
  EXPECT_THROW(adjoint_jacobian(circuit, table, 2, 3, parse_all({"IIZ"})), std::invalid_argument);
  // Two rows of one term need 2 cotangents, not 3.
  EXPECT_THROW(adjoint_vjp(circuit, table, 2, 3, terms, std::vector<double>(3)),
               std::invalid_argument);
  // Zero rows with an empty table is accepted and gives empty outputs rather than an error.
  const auto empty = adjoint_jacobian(circuit, {}, 0, 3, terms);
  EXPECT_TRUE(empty.values.empty());
  EXPECT_TRUE(empty.jacobian.empty());
}

}  // namespace
}  // namespace orvessa::simulation
