/*
 * Checks that every kernel variant the running CPU offers applies each kind of kernel op as a
 * dense reference matrix would, within 1e-12. random_ops mixes dense, controlled, select,
 * diagonal, swap and one-qubit ops. It picks qubits through pick_qubits and entries through
 * random_matrix, all from one seeded mt19937_64, so a failing case repeats. The same ops also
 * compare threaded against one-thread application, and a last test pins how the factory functions
 * lay out matrices and choose kinds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>

#include "../src/simulation/kernel_set.hpp"
#include "orvessa/simulation/kernels.hpp"
#include "reference.hpp"

namespace orvessa::simulation {
namespace {

// Every variant this CPU runs: plain always, AVX2 and AVX-512 where present.
std::vector<const detail::KernelSet*> variants() {
  // The plain set is always tested; a null pointer from avx2_kernels or avx512_kernels leaves that
  // variant out.
  std::vector<const detail::KernelSet*> out = {&detail::plain_kernels()};
  if (const auto* avx2 = detail::avx2_kernels()) out.push_back(avx2);
  if (const auto* avx512 = detail::avx512_kernels()) out.push_back(avx512);
  return out;
}

std::vector<Complex> random_matrix(std::size_t entries, std::mt19937_64& rng) {
  std::normal_distribution<double> normal;
  std::vector<Complex> m(entries);
  // Real and imaginary parts are independent standard normals, so the matrices are generally not
  // unitary; the comparison still holds because both sides apply the same linear map.
  for (auto& x : m) x = {normal(rng), normal(rng)};
  return m;
}

// k distinct qubits of n, ascending, drawn so that the lowest qubits (within the vector lanes)
// come up often.
std::vector<int> pick_qubits(int k, int n, std::mt19937_64& rng) {
  std::vector<int> all(static_cast<std::size_t>(n));
  for (int q = 0; q < n; ++q) all[static_cast<std::size_t>(q)] = q;
  std::shuffle(all.begin(), all.end(), rng);
  // Half the time qubit 0 or qubit 1 is swapped into the first slot, so it lands among the first k
  // picks; e.g. shuffled {5, 2, 0, ...} with a draw of 0 becomes {0, 2, 5, ...}. The find needs n
  // of at least 2.
  if (rng() % 2 == 0)
    std::swap(*std::find(all.begin(), all.end(), static_cast<int>(rng() % 2)), all[0]);
  // The picks stay in shuffled order; callers that need ascending targets sort them.
  std::vector<int> out(all.begin(), all.begin() + k);
  return out;
}

// Random kernel ops of every kind, each with its qubits (targets first, then the rest).
std::vector<KernelOp> random_ops(int n, std::mt19937_64& rng) {
  std::vector<KernelOp> ops;
  for (int round = 0; round < 30; ++round) {
    for (int k = 1; k <= kMaxDenseQubits; ++k) {
      // Zero to two controls come from the same pick as the targets, after them, so they never
      // share a qubit; k plus the controls must not exceed n.
      const int n_controls = static_cast<int>(rng() % 3);
      auto qubits = pick_qubits(k + n_controls, n, rng);
      std::vector<int> targets(qubits.begin(), qubits.begin() + k);
      std::vector<int> controls(qubits.begin() + k, qubits.end());
      std::sort(targets.begin(), targets.end());
      // A k-qubit dense matrix has 2^(2k) entries, e.g. 16 for k = 2.
      ops.push_back(dense_op(targets, random_matrix(std::size_t{1} << (2 * k), rng), controls));
    }
    auto pair = pick_qubits(2, n, rng);
    std::shuffle(pair.begin(), pair.end(), rng);
    KernelOp select;
    select.kind = KernelKind::kSelect;
    select.targets = {pair[0]};
    select.selector = pair[1];
    select.matrix = random_matrix(8, rng);
    ops.push_back(select);
    // The double modulo keeps d between 1 and the smaller of kMaxDiagonalQubits and n.
    const int d = 1 + static_cast<int>(rng() % kMaxDiagonalQubits % n);
    auto diagonal_qubits = pick_qubits(d, n, rng);
    std::sort(diagonal_qubits.begin(), diagonal_qubits.end());
    ops.push_back(diagonal_op(diagonal_qubits, random_matrix(std::size_t{1} << d, rng)));
    auto moved = pick_qubits(4, n, rng);
    // Four distinct qubits give a swap with one control and an X matrix with two controls, which
    // one_qubit_op turns into the flip kind, as the last test checks.
    ops.push_back(swap_op(moved[0], moved[1], {moved[2]}));
    ops.push_back(one_qubit_op(moved[3], {0.0, 1.0, 1.0, 0.0}, {moved[0], moved[1]}));
  }
  return ops;
}

std::string describe(const KernelOp& op) {
  std::ostringstream text;
  text << "kind " << static_cast<int>(op.kind) << " targets";
  for (int q : op.targets) text << ' ' << q;
  text << " controls";
  for (int q : op.controls) text << ' ' << q;
  text << " selector " << op.selector;
  return text.str();
}

TEST(Kernels, EveryVariantMatchesTheDenseReference) {
  std::mt19937_64 rng(5);
  const int n = 8;
  const auto ops = random_ops(n, rng);
  for (const detail::KernelSet* variant : variants()) {
    for (const KernelOp& op : ops) {
      const auto start = testing::random_state(n, rng);
      auto state = start;
      // The kernel is prepared for this variant and applied in place to the n-qubit view; the
      // reference multiplies the untouched start copy.
      PreparedKernel(op, *variant).apply({state.data(), n});
      const auto expected = testing::multiply(testing::dense_kernel(op, n), start);
      ASSERT_LT(testing::max_difference(state.data(), expected), 1e-12)
          << variant->isa << " " << describe(op);
    }
  }
  RecordProperty("variants", static_cast<int>(variants().size()));
}

TEST(Kernels, VectorVariantsOnTheSmallestStatesTheyFit) {
  // Two qubits fill one AVX-512 register: every target and selector sits within the lanes.
  std::mt19937_64 rng(8);
  for (const detail::KernelSet* variant : variants()) {
    // n is the variant's lane_bits but at least 2, so k and every picked qubit stay below that
    // size.
    const int n = std::max(2, variant->lane_bits);
    for (int round = 0; round < 10; ++round) {
      const int k = 1 + static_cast<int>(rng() % n);
      const KernelOp op =
          dense_op(pick_qubits(k, n, rng), random_matrix(std::size_t{1} << (2 * k), rng));
      // Targets are sorted on a copy, and that copy feeds both the kernel and the reference, so
      // both read the matrix with the same target order.
      auto sorted = op;
      std::sort(sorted.targets.begin(), sorted.targets.end());
      sorted.matrix = op.matrix;
      const auto start = testing::random_state(n, rng);
      auto state = start;
      PreparedKernel(sorted, *variant).apply({state.data(), n});
      const auto expected = testing::multiply(testing::dense_kernel(sorted, n), start);
      ASSERT_LT(testing::max_difference(state.data(), expected), 1e-12) << variant->isa;
    }
  }
}

TEST(Kernels, ThreadedApplicationMatchesOneThread) {
  // 15 qubits cross the parallel threshold.
  std::mt19937_64 rng(9);
  const int n = 15;
  for (const KernelOp& op : random_ops(n, rng)) {
    const auto start = testing::random_state(n, rng);
    auto threaded = start;
    // apply_kernel runs with its default threading; the serial result comes from the same op and
    // start inside testing::on_one_thread.
    apply_kernel({threaded.data(), n}, op);
    const auto serial = testing::on_one_thread([&] {
      auto state = start;
      apply_kernel({state.data(), n}, op);
      return state;
    });
    ASSERT_LT(testing::max_difference(threaded.data(), serial), 1e-12) << describe(op);
  }
}

TEST(Kernels, FactoriesKeepTheirMatrixConventions) {
  std::mt19937_64 rng(3);
  const int n = 5;
  const Matrix4 ms = two_qubit_matrix(OpCode::kMS, 0.9);
  // One pair is in descending order and one ascending, so the test covers which target
  // two_qubit_op treats as first.
  for (const auto& [t0, t1] : {std::pair{3, 1}, std::pair{0, 4}}) {
    const auto start = testing::random_state(n, rng);
    auto state = start;
    apply_kernel({state.data(), n}, two_qubit_op(t0, t1, ms));
    Circuit circuit(n);
    circuit.add(Op{OpCode::kMS, {t0, t1}, {}, 0.9, -1});
    ASSERT_LT(testing::max_difference(state.data(), testing::reference_state(circuit, {}, start)),
              1e-12);
  }
  // An X matrix becomes kFlip, while the same shape with a -1 entry stays kDense; swap_op lists
  // its targets ascending.
  EXPECT_EQ(one_qubit_op(2, {0.0, 1.0, 1.0, 0.0}).kind, KernelKind::kFlip);
  EXPECT_EQ(one_qubit_op(2, {0.0, 1.0, -1.0, 0.0}).kind, KernelKind::kDense);
  EXPECT_EQ(swap_op(4, 1).targets, (std::vector<int>{1, 4}));
}

}  // namespace
}  // namespace orvessa::simulation
