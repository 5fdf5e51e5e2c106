/*
 * Tests the state-vector simulator against a dense reference product and against its own
 * single-threaded path. A parameterised fixture runs random circuits on 1 to 10 qubits under each
 * fusion and block setting. Further tests cover threaded kernels on 16 qubits, a gate with nine
 * controls, rejection of bad operations and short parameter vectors, and algebraic identities of
 * single gate matrices.
 */
#include <gtest/gtest.h>

#include <random>

#include "orvessa/simulation/simulator.hpp"
#include "reference.hpp"

namespace orvessa::simulation {
namespace {

using testing::max_difference;
using testing::random_circuit;
using testing::reference_state;

// Passed as the options argument of apply_circuit; the instantiation covers fusion on and off with
// several block sizes.
struct Setting {
  bool fuse;
  int block_qubits;
};

class SimulatorAgainstReference : public ::testing::TestWithParam<Setting> {};

TEST_P(SimulatorAgainstReference, RandomCircuitsMatchDenseProducts) {
  const Setting setting = GetParam();
  std::mt19937_64 rng(7);
  for (int n = 1; n <= 10; ++n) {
    for (int round = 0; round < 3; ++round) {
      const Circuit circuit = random_circuit(n, 40, 3, rng, 3);
      const std::vector<double> params = {0.3, -1.2, 2.5};
      const auto start = testing::random_state(n, rng);
      // apply_circuit overwrites the state in place, so `start` is kept for the reference run.
      std::vector<Complex> state = start;
      apply_circuit({state.data(), n}, circuit, params, {setting.fuse, setting.block_qubits});
      const auto expected = reference_state(circuit, params, start);
      // Reports the qubit count of the first failing circuit.
      ASSERT_LT(max_difference(state.data(), expected), 1e-12) << "n=" << n;
    }
  }
}

// Each Setting becomes its own named case, for example "fused_block3".
INSTANTIATE_TEST_SUITE_P(Settings, SimulatorAgainstReference,
                         ::testing::Values(Setting{false, 0}, Setting{true, 0}, Setting{true, 3},
                                           Setting{true, 5}, Setting{false, 4}),
                         [](const ::testing::TestParamInfo<Setting>& info) {
                           const Setting& s = info.param;
                           return std::string(s.fuse ? "fused" : "unfused") + "_block" +
                                  std::to_string(s.block_qubits);
                         });

TEST(Simulator, LargeStateRunsThreadedKernelsLikeTheSerialPath) {
  // 16 qubits crosses the parallel threshold; blocked and direct paths on all threads must agree
  // with the unfused direct path on one thread.
  std::mt19937_64 rng(11);
  const Circuit circuit = random_circuit(16, 60, 2, rng);
  // The serial baseline is the unfused direct path run inside on_one_thread; `a` and `c` use the
  // default threading with fusion and block sizes 0 and 10.
  const StateVector b = testing::on_one_thread([&] { return simulate(circuit, {}, {false, 0}); });
  const StateVector a = simulate(circuit, {}, {true, 0});
  const StateVector c = simulate(circuit, {}, {true, 10});
  std::vector<Complex> reference(b.data(), b.data() + b.size());
  EXPECT_LT(max_difference(a.data(), reference), 1e-12);
  EXPECT_LT(max_difference(c.data(), reference), 1e-12);
}

TEST(Simulator, ManyControlsAreExact) {
  // X on qubit 9 controlled by the nine other qubits flips only |1..1> <-> |01..1>.
  Circuit circuit(10);
  // Setting qubits 0 to 8 satisfies every control, so the final X leaves all ten bits set, index
  // 1023.
  for (int q = 0; q < 9; ++q) circuit.add(Op{OpCode::kX, {q}, {}, 0.0, -1});
  circuit.add(Op{OpCode::kX, {9}, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 0.0, -1});
  const StateVector state = simulate(circuit, {});
  EXPECT_NEAR(std::abs(state.data()[1023]), 1.0, 1e-12);
  // A norm of one shows no amplitude was lost or duplicated.
  EXPECT_NEAR(norm_squared(state.view()), 1.0, 1e-12);
}

TEST(Simulator, RejectsBadQubitsAndShortParameterVectors) {
  Circuit circuit(3);
  // Refused in turn: qubit past the circuit, negative qubit, target equal to a control, one-qubit
  // swap, unknown opcode, zero-qubit circuit.
  EXPECT_THROW(circuit.add(Op{OpCode::kH, {3}, {}, 0.0, -1}), std::invalid_argument);
  EXPECT_THROW(circuit.add(Op{OpCode::kH, {-1}, {}, 0.0, -1}), std::invalid_argument);
  EXPECT_THROW(circuit.add(Op{OpCode::kX, {0}, {0}, 0.0, -1}), std::invalid_argument);
  EXPECT_THROW(circuit.add(Op{OpCode::kSwap, {0}, {}, 0.0, -1}), std::invalid_argument);
  EXPECT_THROW(circuit.add(Op{static_cast<OpCode>(99), {0}, {}, 0.0, -1}), std::invalid_argument);
  EXPECT_THROW(Circuit(0), std::invalid_argument);
  // This RX refers to parameter index 2, so a one-element parameter vector is too short.
  circuit.add(Op{OpCode::kRX, {0}, {}, 0.0, 2});
  EXPECT_THROW(simulate(circuit, std::vector<double>{1.0}), std::invalid_argument);
  std::vector<Complex> wrong(4);
  // Enough parameters, but a two-qubit view for a three-qubit circuit is refused.
  EXPECT_THROW(apply_circuit({wrong.data(), 2}, circuit, std::vector<double>{1, 2, 3}),
               std::invalid_argument);
}

TEST(GateMatrices, MatchTheirDefinitions) {
  const double a = 0.7;
  const auto gpi2 = single_qubit_matrix(OpCode::kGPI2, a);
  // Cirq's X^0.5 squares to X exactly, so GPI2 squares to GPI.
  const auto square = multiply(gpi2, gpi2);
  const auto gpi = single_qubit_matrix(OpCode::kGPI, a);
  // The 2 x 2 matrices are compared as four flat entries.
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(std::abs(square[k] - gpi[k]), 0, 1e-12);
  const auto h = single_qubit_matrix(OpCode::kH, 0);
  const auto hh = multiply(h, h);
  // H squared is the identity: diagonal entries 1 and entry 1 zero.
  EXPECT_NEAR(std::abs(hh[0] - 1.0) + std::abs(hh[1]) + std::abs(hh[3] - 1.0), 0, 1e-12);
  // At angle pi the entries match XX: entry 3 is 1 and entry 0 is 0.
  const auto ms = two_qubit_matrix(OpCode::kMS, std::numbers::pi);  // (XX)^1 = XX
  EXPECT_NEAR(std::abs(ms[3] - 1.0), 0, 1e-12);
  EXPECT_NEAR(std::abs(ms[0]), 0, 1e-12);
}

}  // namespace
}  // namespace orvessa::simulation
