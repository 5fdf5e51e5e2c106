#include "orvessa/simulation/adjoint.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <string>

#include "orvessa/simulation/gate_matrices.hpp"
#include "orvessa/simulation/kernels.hpp"
#include "orvessa/simulation/simulator.hpp"
#include "orvessa/simulation/state_vector.hpp"

namespace orvessa::simulation {
namespace {

constexpr double kPi = std::numbers::pi;

Matrix2 dagger(const Matrix2& m) {
  return {std::conj(m[0]), std::conj(m[2]), std::conj(m[1]), std::conj(m[3])};
}

Matrix4 dagger(const Matrix4& m) {
  Matrix4 out{};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) out[r * 4 + c] = std::conj(m[c * 4 + r]);
  }
  return out;
}

template <class M>
M scaled_difference(const M& a, const M& b, double scale) {
  M out{};
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = (a[k] - b[k]) * scale;
  return out;
}

template <class M>
M scaled(const M& a, double scale) {
  M out{};
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = a[k] * scale;
  return out;
}

// The rotations exp(-i angle P / 2) have half-angle entries, so dM/dangle = M(angle + pi) / 2.
// Every other parameterised kind has entries a + b cos(angle) + c sin(angle), for which
// dM/dangle = (M(angle + pi/2) - M(angle - pi/2)) / 2 holds exactly.
bool half_angle_kind(OpCode code) {
  return code == OpCode::kRX || code == OpCode::kRY || code == OpCode::kRZ;
}

KernelOp undo_op(const Op& op, double angle) {
  if (op.code == OpCode::kSwap) return swap_op(op.targets[0], op.targets[1], op.controls);
  if (op_arity(op.code) == 2) {
    return two_qubit_op(op.targets[0], op.targets[1], dagger(two_qubit_matrix(op.code, angle)),
                        op.controls);
  }
  return one_qubit_op(op.targets[0], dagger(single_qubit_matrix(op.code, angle)), op.controls);
}

KernelOp derivative_op(const Op& op, double angle) {
  if (op_arity(op.code) == 2) {
    const Matrix4 d = scaled_difference(two_qubit_matrix(op.code, angle + kPi / 2),
                                        two_qubit_matrix(op.code, angle - kPi / 2), 0.5);
    return two_qubit_op(op.targets[0], op.targets[1], d, op.controls);
  }
  const Matrix2 d = half_angle_kind(op.code)
                        ? scaled(single_qubit_matrix(op.code, angle + kPi), 0.5)
                        : scaled_difference(single_qubit_matrix(op.code, angle + kPi / 2),
                                            single_qubit_matrix(op.code, angle - kPi / 2), 0.5);
  return one_qubit_op(op.targets[0], d, op.controls);
}

Index control_mask(const Op& op) {
  Index mask = 0;
  for (int q : op.controls) mask |= Index{1} << q;
  return mask;
}

// Amplitude count from which the loops below use OpenMP threads; under it a parallel region
// costs more than the loop.
constexpr Index kThreadedLoop = Index{1} << 15;

// Re <a|b> over the indices where every bit of `mask` is 1: outside them a controlled op acts as
// the identity, whose derivative is zero.
double masked_real_overlap(const Complex* a, const Complex* b, Index size, Index mask,
                           bool parallel) {
  const auto term = [&](Index k) {
    return (k & mask) == mask ? a[k].real() * b[k].real() + a[k].imag() * b[k].imag() : 0.0;
  };
  double total = 0.0;
  if (parallel && size >= kThreadedLoop) {
    const auto n = static_cast<std::int64_t>(size);
#pragma omp parallel for schedule(static) reduction(+ : total)
    for (std::int64_t i = 0; i < n; ++i) total += term(static_cast<Index>(i));
    return total;
  }
  for (Index k = 0; k < size; ++k) total += term(k);
  return total;
}

// out += coefficient * P psi, with P|k> = i^{#Y} (-1)^{|k & z|} |k ^ x>.
void add_pauli(const Complex* psi, Complex* out, Index size, const PauliTerm& term,
               double coefficient, bool parallel) {
  static constexpr Complex kPowersOfI[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
  const Complex factor = kPowersOfI[term.y_count() & 3] * coefficient;
  const Index x = term.x_mask, z = term.z_mask;
  const auto update = [&](Index j) {
    const Index k = j ^ x;
    out[j] += (std::popcount(k & z) & 1) ? -factor * psi[k] : factor * psi[k];
  };
  if (parallel && size >= kThreadedLoop) {
    const auto n = static_cast<std::int64_t>(size);
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) update(static_cast<Index>(i));
    return;
  }
  for (Index j = 0; j < size; ++j) update(j);
}

void check_table(const Circuit& circuit, std::span<const double> params, Index n_rows,
                 Index row_length, std::span<const PauliTerm> terms) {
  if (params.size() != n_rows * row_length) {
    throw std::invalid_argument("parameter table of " + std::to_string(params.size()) +
                                " entries is not " + std::to_string(n_rows) + " x " +
                                std::to_string(row_length));
  }
  if (row_length < static_cast<Index>(circuit.n_params())) {
    throw std::invalid_argument("circuit uses " + std::to_string(circuit.n_params()) +
                                " parameters, got rows of " + std::to_string(row_length));
  }
  for (const PauliTerm& term : terms) {
    if (term.highest_qubit() >= circuit.n_qubits()) {
      throw std::invalid_argument("Pauli term acts on qubit " +
                                  std::to_string(term.highest_qubit()) + " of a circuit of " +
                                  std::to_string(circuit.n_qubits()) + " qubits");
    }
  }
}

// Index of the first op with a parameter slot, or the op count when there is none: the backward
// sweep stops there, since nothing before it has a derivative.
std::size_t first_parameterised(const Circuit& circuit) {
  const auto& ops = circuit.ops();
  const auto found =
      std::find_if(ops.begin(), ops.end(), [](const Op& op) { return op.param >= 0; });
  return static_cast<std::size_t>(found - ops.begin());
}

// One backward sweep for one parameter row. `phi` holds the final state and `lambdas` the
// observables applied to it (n_lambdas states one after another); adds each derivative term to
// gradients[l * row_length + slot].
void backward_sweep(const Circuit& circuit, std::span<const double> row, StateView phi,
                    Complex* lambdas, Index n_lambdas, Complex* mu, double* gradients,
                    Index row_length, bool parallel) {
  const auto& ops = circuit.ops();
  const Index size = phi.size();
  const int n = phi.n_qubits;
  const std::size_t stop = first_parameterised(circuit);
  for (std::size_t k = ops.size(); k-- > stop;) {
    const Op& op = ops[k];
    const double angle = op.angle_for(row);
    const KernelOp undo = undo_op(op, angle);
    apply_kernel(phi, undo, parallel);
    if (op.param >= 0) {
      std::copy(phi.data, phi.data + size, mu);
      apply_kernel({mu, n}, derivative_op(op, angle), parallel);
      const Index mask = control_mask(op);
      for (Index l = 0; l < n_lambdas; ++l) {
        gradients[l * row_length + static_cast<Index>(op.param)] +=
            2.0 * masked_real_overlap(lambdas + l * size, mu, size, mask, parallel);
      }
    }
    if (k == stop) break;  // the lambdas are not needed any further
    for (Index l = 0; l < n_lambdas; ++l) apply_kernel({lambdas + l * size, n}, undo, parallel);
  }
}

// Runs body(row, parallel) for every row: rows on separate threads for small states, threads
// inside the kernels for large ones. A batch whose whole sweep is a few hundred thousand
// amplitude updates runs on the calling thread: waking a team would cost more than it saves.
template <class Body>
void for_rows(Index n_rows, const Circuit& circuit, Body&& body) {
  constexpr Index kThreadedWork = Index{1} << 18;
  const Index size = Index{1} << circuit.n_qubits();
  const bool per_row = size < kParallelThreshold;
  const bool worth_threads = n_rows * (circuit.ops().size() + 1) * size >= kThreadedWork;
  const auto count = static_cast<std::int64_t>(n_rows);
#pragma omp parallel for schedule(dynamic) if (per_row && worth_threads && count > 1)
  for (std::int64_t b = 0; b < count; ++b) body(static_cast<Index>(b), !per_row);
}

}  // namespace

ExpectationJacobian adjoint_jacobian(const Circuit& circuit, std::span<const double> params,
                                     Index n_rows, Index row_length,
                                     std::span<const PauliTerm> terms) {
  check_table(circuit, params, n_rows, row_length, terms);
  const Index n_terms = terms.size();
  ExpectationJacobian out;
  out.n_rows = n_rows;
  out.n_terms = n_terms;
  out.row_length = row_length;
  out.values.assign(n_rows * n_terms, 0.0);
  out.jacobian.assign(n_rows * n_terms * row_length, 0.0);
  if (n_rows == 0 || n_terms == 0) return out;
  const int n = circuit.n_qubits();
  for_rows(n_rows, circuit, [&](Index b, bool parallel) {
    const auto row = params.subspan(b * row_length, row_length);
    StateVector phi(n);
    set_zero_state(phi.view());
    apply_circuit(phi.view(), circuit, row, {true, parallel ? kDefaultBlockQubits : 0, parallel});
    StateVector lambdas(n, n_terms);
    StateVector mu(n);
    const Index size = phi.size();
    for (Index t = 0; t < n_terms; ++t) {
      Complex* lambda = lambdas.data() + t * size;
      std::fill(lambda, lambda + size, Complex{});
      add_pauli(phi.data(), lambda, size, terms[t], 1.0, parallel);
      out.values[b * n_terms + t] = masked_real_overlap(phi.data(), lambda, size, 0, parallel);
    }
    backward_sweep(circuit, row, phi.view(), lambdas.data(), n_terms, mu.data(),
                   out.jacobian.data() + b * n_terms * row_length, row_length, parallel);
  });
  return out;
}

std::vector<double> adjoint_vjp(const Circuit& circuit, std::span<const double> params,
                                Index n_rows, Index row_length, std::span<const PauliTerm> terms,
                                std::span<const double> cotangents) {
  check_table(circuit, params, n_rows, row_length, terms);
  const Index n_terms = terms.size();
  if (cotangents.size() != n_rows * n_terms) {
    throw std::invalid_argument("cotangent table of " + std::to_string(cotangents.size()) +
                                " entries is not " + std::to_string(n_rows) + " x " +
                                std::to_string(n_terms));
  }
  std::vector<double> out(n_rows * row_length, 0.0);
  if (n_rows == 0 || n_terms == 0) return out;
  const int n = circuit.n_qubits();
  for_rows(n_rows, circuit, [&](Index b, bool parallel) {
    const auto row = params.subspan(b * row_length, row_length);
    const auto weights = cotangents.subspan(b * n_terms, n_terms);
    if (std::all_of(weights.begin(), weights.end(), [](double g) { return g == 0.0; })) return;
    StateVector phi(n);
    set_zero_state(phi.view());
    apply_circuit(phi.view(), circuit, row, {true, parallel ? kDefaultBlockQubits : 0, parallel});
    StateVector lambda(n);
    StateVector mu(n);
    const Index size = phi.size();
    std::fill(lambda.data(), lambda.data() + size, Complex{});
    for (Index t = 0; t < n_terms; ++t) {
      if (weights[t] != 0.0)
        add_pauli(phi.data(), lambda.data(), size, terms[t], weights[t], parallel);
    }
    backward_sweep(circuit, row, phi.view(), lambda.data(), 1, mu.data(),
                   out.data() + b * row_length, row_length, parallel);
  });
  return out;
}

}  // namespace orvessa::simulation
