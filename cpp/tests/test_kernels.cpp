#include <gtest/gtest.h>

#include <random>

#include "../src/simulation/span_kernels.hpp"
#include "orvessa/simulation/kernels.hpp"
#include "reference.hpp"

namespace orvessa::simulation {
namespace {

// The AVX2 span kernels against the plain ones: every shape, uncontrolled, singly controlled
// and as a select, on every target.
TEST(Kernels, AvailableVariantsAgree) {
  const detail::SpanKernels* avx2 = detail::avx2_span_kernels();
  const auto& plain = detail::plain_span_kernels();
  std::mt19937_64 rng(5);
  const int n = 7;
  const Complex m[4] = {{0.6, 0.1}, {0.3, -0.2}, {-0.3, -0.25}, {0.55, -0.1}};
  detail::Coeffs2 c{};
  for (int k = 0; k < 4; ++k) {
    c.r[k] = m[k].real();
    c.i[k] = m[k].imag();
  }
  if (avx2 == nullptr) GTEST_SKIP() << "CPU without AVX2/FMA: only the plain variant runs";
  for (int shape = 0; shape < 3; ++shape) {
    for (int t = 0; t < n; ++t) {
      auto a = testing::random_state(n, rng);
      auto b = a;
      plain.uncontrolled[shape](reinterpret_cast<double*>(a.data()), t, 0, Index{1} << (n - 1), c);
      avx2->uncontrolled[shape](reinterpret_cast<double*>(b.data()), t, 0, Index{1} << (n - 1), c);
      ASSERT_LT(testing::max_difference(a.data(), b), 1e-14) << "shape " << shape << " t " << t;
      if (shape == 0) {
        for (int selector = 0; selector < n; ++selector) {
          if (selector == t) continue;
          auto x = testing::random_state(n, rng);
          auto y = x;
          detail::Coeffs2 other = c;
          other.r[1] = -0.7;
          plain.select(reinterpret_cast<double*>(x.data()), t, selector, 0, Index{1} << (n - 1), c,
                       other);
          avx2->select(reinterpret_cast<double*>(y.data()), t, selector, 0, Index{1} << (n - 1), c,
                       other);
          ASSERT_LT(testing::max_difference(x.data(), y), 1e-14) << "select " << selector;
        }
      }
      for (int control = 0; control < n; ++control) {
        if (control == t) continue;
        detail::Layout layout;
        layout.positions[0] = std::min(t, control);
        layout.positions[1] = std::max(t, control);
        layout.count = 2;
        layout.control_bits = Index{1} << control;
        auto x = testing::random_state(n, rng);
        auto y = x;
        plain.controlled[shape](reinterpret_cast<double*>(x.data()), layout, t, 0,
                                Index{1} << (n - 2), c);
        avx2->controlled[shape](reinterpret_cast<double*>(y.data()), layout, t, 0,
                                Index{1} << (n - 2), c);
        ASSERT_LT(testing::max_difference(x.data(), y), 1e-14) << "controlled " << control;
      }
    }
  }
}

// A select op equals its two halves: U where the selector is 0, V where it is 1. Every
// (target, selector) placement, on states large enough to split over threads.
TEST(Kernels, SelectMatchesTwoControlledHalves) {
  std::mt19937_64 rng(9);
  const int n = 15;
  const Matrix2 u = single_qubit_matrix(OpCode::kRY, 0.8);
  const Matrix2 v =
      multiply(single_qubit_matrix(OpCode::kX, 0), single_qubit_matrix(OpCode::kH, 0));
  for (int t : {0, 1, 2, 13, 14}) {
    for (int s : {0, 1, 2, 3, 12, 13, 14}) {
      if (s == t) continue;
      const auto start = testing::random_state(n, rng);
      auto state = start;
      apply_kernel({state.data(), n}, select_op(t, s, u, v));
      auto expected = start;
      apply_kernel({expected.data(), n}, one_qubit_op(t, u));
      // Where s is 1: V times the inverse of U (RY is real orthogonal: its transpose).
      const Matrix2 undo_u{u[0], u[2], u[1], u[3]};
      apply_kernel({expected.data(), n}, one_qubit_op(t, multiply(v, undo_u), {s}));
      ASSERT_LT(testing::max_difference(state.data(), expected), 1e-12) << t << " " << s;
    }
  }
}

TEST(Kernels, TwoQubitAndSwapKernelsMatchReference) {
  std::mt19937_64 rng(3);
  const int n = 6;
  for (int round = 0; round < 20; ++round) {
    std::vector<int> qubits = {0, 1, 2, 3, 4, 5};
    std::shuffle(qubits.begin(), qubits.end(), rng);
    const std::vector<int> controls(qubits.begin() + 2, qubits.begin() + 2 + round % 3);
    const double angle = 0.37 * round;
    for (OpCode code : {OpCode::kMS, OpCode::kSwap}) {
      const auto start = testing::random_state(n, rng);
      auto state = start;
      const KernelOp op =
          code == OpCode::kSwap
              ? swap_op(qubits[0], qubits[1], controls)
              : two_qubit_op(qubits[0], qubits[1], two_qubit_matrix(code, angle), controls);
      apply_kernel({state.data(), n}, op);
      Circuit circuit(n);
      circuit.add(Op{code, {qubits[0], qubits[1]}, controls, angle, -1});
      const auto expected = testing::reference_state(circuit, {}, start);
      ASSERT_LT(testing::max_difference(state.data(), expected), 1e-12);
    }
  }
}

}  // namespace
}  // namespace orvessa::simulation
