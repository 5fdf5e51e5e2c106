#pragma once
// Dense-matrix reference for the engine tests: every op becomes its full 2^n x 2^n matrix, built
// entry by entry from the op's definition, and states are multiplied by it.

#include <random>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "orvessa/simulation/circuit.hpp"
#include "orvessa/simulation/gate_matrices.hpp"
#include "orvessa/simulation/kernels.hpp"

namespace orvessa::testing {

using DenseMatrix = std::vector<Complex>;  // row-major, dim x dim

// The full matrix of a gate on `targets` under `controls`: identity where a control is 0, else
// entry(j, b, a) from input column j (whose target bits read a) to output target bits b.
template <class Entry>
inline DenseMatrix embed(const std::vector<int>& targets, const std::vector<int>& controls, int n,
                         Entry&& entry) {
  const Index dim = Index{1} << n;
  DenseMatrix u(dim * dim, Complex{});
  const std::size_t k = targets.size();
  const Index local = Index{1} << k;
  for (Index j = 0; j < dim; ++j) {
    bool active = true;
    for (int c : controls) active = active && ((j >> c) & 1);
    if (!active) {
      u[j * dim + j] = 1.0;
      continue;
    }
    Index a = 0, cleared = j;
    for (std::size_t t = 0; t < k; ++t) {
      a |= ((j >> targets[t]) & 1) << t;
      cleared &= ~(Index{1} << targets[t]);
    }
    for (Index b = 0; b < local; ++b) {
      Index i = cleared;
      for (std::size_t t = 0; t < k; ++t) i |= ((b >> t) & 1) << targets[t];
      u[i * dim + j] += entry(j, b, a);
    }
  }
  return u;
}

inline DenseMatrix dense_op(const simulation::Op& op, double angle, int n) {
  std::vector<Complex> m;
  if (simulation::op_arity(op.code) == 1) {
    const auto m2 = simulation::single_qubit_matrix(op.code, angle);
    m.assign(m2.begin(), m2.end());
  } else {
    const auto m4 = simulation::two_qubit_matrix(op.code, angle);
    m.assign(m4.begin(), m4.end());
  }
  const Index local = Index{1} << op.targets.size();
  return embed(op.targets, op.controls, n,
               [&](Index, Index b, Index a) { return m[b * local + a]; });
}

// The full matrix of a kernel op, entry by entry from the op's definition.
inline DenseMatrix dense_kernel(const simulation::KernelOp& op, int n) {
  using simulation::KernelKind;
  const Index local = Index{1} << op.targets.size();
  return embed(op.targets, op.controls, n, [&](Index j, Index b, Index a) -> Complex {
    switch (op.kind) {
      case KernelKind::kDense:
      case KernelKind::kSelect: {
        const Index which = op.kind == KernelKind::kSelect ? (j >> op.selector) & 1 : 0;
        return op.matrix[which * local * local + b * local + a];
      }
      case KernelKind::kDiagonal:
        return b == a ? op.matrix[a] : Complex{};
      case KernelKind::kSwap:
        return b == (((a >> 1) & 1) | (a & 1) << 1) ? 1.0 : 0.0;
      case KernelKind::kFlip:
        return b == (a ^ 1) ? 1.0 : 0.0;
    }
    return Complex{};
  });
}

inline std::vector<Complex> multiply(const DenseMatrix& u, const std::vector<Complex>& v) {
  const Index dim = v.size();
  std::vector<Complex> out(dim);
  for (Index i = 0; i < dim; ++i) {
    Complex s{};
    for (Index j = 0; j < dim; ++j) s += u[i * dim + j] * v[j];
    out[i] = s;
  }
  return out;
}

inline std::vector<Complex> reference_state(const simulation::Circuit& circuit,
                                            const std::vector<double>& params,
                                            std::vector<Complex> state) {
  for (const auto& op : circuit.ops()) {
    state = multiply(dense_op(op, op.angle_for(params), circuit.n_qubits()), state);
  }
  return state;
}

inline std::vector<Complex> zero_state(int n) {
  std::vector<Complex> s(Index{1} << n);
  s[0] = 1.0;
  return s;
}

inline std::vector<Complex> random_state(int n, std::mt19937_64& rng) {
  std::normal_distribution<double> normal;
  std::vector<Complex> s(Index{1} << n);
  double total = 0.0;
  for (auto& a : s) {
    a = {normal(rng), normal(rng)};
    total += std::norm(a);
  }
  for (auto& a : s) a /= std::sqrt(total);
  return s;
}

// Random circuit over every op kind, with up to `max_controls` controls per op and some angles
// taken from parameter slots.
inline simulation::Circuit random_circuit(int n, int n_ops, int max_controls, std::mt19937_64& rng,
                                          int n_params = 0) {
  simulation::Circuit circuit(n);
  std::uniform_int_distribution<int> kind(0, simulation::kOpCodeCount - 1);
  std::uniform_real_distribution<double> angle(-3.5, 3.5);
  for (int k = 0; k < n_ops; ++k) {
    simulation::Op op;
    op.code = static_cast<simulation::OpCode>(kind(rng));
    const int arity = simulation::op_arity(op.code);
    if (arity > n) op.code = simulation::OpCode::kH;
    std::vector<int> qubits(static_cast<std::size_t>(n));
    for (int q = 0; q < n; ++q) qubits[static_cast<std::size_t>(q)] = q;
    std::shuffle(qubits.begin(), qubits.end(), rng);
    const int free = n - simulation::op_arity(op.code);
    const int controls = std::uniform_int_distribution<int>(0, std::min(free, max_controls))(rng);
    op.targets.assign(qubits.begin(), qubits.begin() + simulation::op_arity(op.code));
    op.controls.assign(qubits.begin() + simulation::op_arity(op.code),
                       qubits.begin() + simulation::op_arity(op.code) + controls);
    op.angle = angle(rng);
    if (n_params > 0 && simulation::op_is_parameterised(op.code) && rng() % 2 == 0) {
      op.param = static_cast<int>(rng() % static_cast<unsigned>(n_params));
    }
    circuit.add(op);
  }
  return circuit;
}

// fn() with the engine's loops held to one thread (the serial reference of a threaded path).
template <class Fn>
auto on_one_thread(Fn&& fn) {
#ifdef _OPENMP
  const int before = omp_get_max_threads();
  omp_set_num_threads(1);
  auto result = fn();
  omp_set_num_threads(before);
  return result;
#else
  return fn();
#endif
}

inline double max_difference(const Complex* a, const std::vector<Complex>& b) {
  double worst = 0.0;
  for (std::size_t i = 0; i < b.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

}  // namespace orvessa::testing
