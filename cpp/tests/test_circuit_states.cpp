/*
 * Checks circuit_states, which simulates a list of circuits of one width, with no parameter slots,
 * from the zero state into a single StateVector holding one copy per circuit. Small widths are
 * compared with dense reference states and 15 qubits with single simulations. Mixed widths,
 * slotted circuits and empty lists must be refused.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "orvessa/simulation/circuit_states.hpp"
#include "orvessa/simulation/simulator.hpp"
#include "reference.hpp"

namespace orvessa::simulation {
namespace {

// Small states run one circuit per thread (checked against dense matrices); states of 2^15
// amplitudes run the threaded kernels (checked against single simulations).
TEST(CircuitStates, EachRowIsItsCircuitsState) {
  std::mt19937_64 rng(21);
  for (int n : {3, 15}) {
    std::vector<Circuit> circuits;
    for (int c = 0; c < 5; ++c) {
      circuits.push_back(testing::random_circuit(n, n == 3 ? 40 : 8, 2, rng));
    }
    std::vector<const Circuit*> pointers;
    for (const auto& circuit : circuits) pointers.push_back(&circuit);
    // Takes pointers to the circuits, so the circuits vector must stay alive and unchanged during
    // the call.
    const StateVector states = circuit_states(pointers);
    ASSERT_EQ(states.copies(), circuits.size());
    for (std::size_t c = 0; c < circuits.size(); ++c) {
      std::vector<Complex> expected;
      if (n == 3) {
        expected = testing::reference_state(circuits[c], {}, testing::zero_state(n));
      } else {
        const StateVector single = simulate(circuits[c], {});
        expected.assign(single.data(), single.data() + single.size());
      }
      // Copy c starts at c * states.size(), so size() counts the amplitudes of one copy, not of
      // all of them.
      EXPECT_LT(testing::max_difference(states.data() + c * states.size(), expected), 1e-12);
    }
  }
}

TEST(CircuitStates, RefusesMixedWidthsSlotsAndEmptyLists) {
  std::mt19937_64 rng(22);
  const Circuit two = testing::random_circuit(2, 5, 0, rng);
  const Circuit three = testing::random_circuit(3, 5, 0, rng);
  const Circuit slotted = testing::random_circuit(2, 20, 0, rng, 2);
  // Guards that this circuit really has slots, otherwise the with_slots case would prove nothing.
  ASSERT_GT(slotted.n_params(), 0);
  const std::vector<const Circuit*> mixed = {&two, &three};
  const std::vector<const Circuit*> with_slots = {&two, &slotted};
  EXPECT_THROW(circuit_states(mixed), std::invalid_argument);
  EXPECT_THROW(circuit_states(with_slots), std::invalid_argument);
  EXPECT_THROW(circuit_states({}), std::invalid_argument);
}

}  // namespace
}  // namespace orvessa::simulation
