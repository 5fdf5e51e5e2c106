#include "orvessa/simulation/adjoint.hpp"

#include <algorithm>
#include <bit>
#include <numbers>
#include <stdexcept>
#include <string>

#include "orvessa/common/parallel.hpp"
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

// The rotations exp(-i angle P / 2) have the derivative -(i/2) P U, so their term is
// 2 Re <lambda_k| -(i/2) P phi_k> = Im <lambda_k| P phi_k> with phi_k the state after the op: one
// pass, no copy. Every other parameterised kind has entries a + b cos(angle) + c sin(angle), for
// which dM/dangle = (M(angle + pi/2) - M(angle - pi/2)) / 2 holds exactly.
bool rotation_kind(OpCode code) {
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
  const Matrix2 d = scaled_difference(single_qubit_matrix(op.code, angle + kPi / 2),
                                      single_qubit_matrix(op.code, angle - kPi / 2), 0.5);
  return one_qubit_op(op.targets[0], d, op.controls);
}

Index control_mask(const Op& op) {
  Index mask = 0;
  for (int q : op.controls) mask |= Index{1} << q;
  return mask;
}

// Re <a|b> over the indices where every bit of `mask` is 1: outside them a controlled op acts as
// the identity, whose derivative is zero.
double masked_real_overlap(const Complex* a, const Complex* b, Index size, Index mask) {
  return parallel_sum<double>(size, size, [&](Index begin, Index end) {
    double total = 0.0;
    for (Index k = begin; k < end; ++k) {
      const double term = a[k].real() * b[k].real() + a[k].imag() * b[k].imag();
      total += (k & mask) == mask ? term : 0.0;
    }
    return total;
  });
}

// Im <lambda| P phi> over the indices where every bit of `mask` is 1, for P the Pauli of a rotation
// kind on `target`; written in real arithmetic so the loop has no branch and no complex call.
template <OpCode kKind>
double pauli_overlap_imag(const Complex* lambda, const Complex* phi, Index size, int target,
                          Index mask) {
  const Index bit = Index{1} << target;
  return parallel_sum<double>(size, size, [&](Index begin, Index end) {
    double total = 0.0;
    for (Index k = begin; k < end; ++k) {
      const double keep = (k & mask) == mask ? 1.0 : 0.0;
      const double sign = (k & bit) ? -1.0 : 1.0;  // Z on the target
      const double lr = lambda[k].real(), li = lambda[k].imag();
      double term;
      if constexpr (kKind == OpCode::kRX) {  // (X phi)[k] = phi[k ^ bit]
        const Complex p = phi[k ^ bit];
        term = lr * p.imag() - li * p.real();
      } else if constexpr (kKind == OpCode::kRY) {  // (Y phi)[k] = -i sign phi[k ^ bit]
        const Complex p = phi[k ^ bit];
        term = -sign * (lr * p.real() + li * p.imag());
      } else {  // (Z phi)[k] = sign phi[k]
        const Complex p = phi[k];
        term = sign * (lr * p.imag() - li * p.real());
      }
      total += keep * term;
    }
    return total;
  });
}

double rotation_term(const Op& op, const Complex* lambda, const Complex* phi, Index size,
                     Index mask) {
  switch (op.code) {
    case OpCode::kRX:
      return pauli_overlap_imag<OpCode::kRX>(lambda, phi, size, op.targets[0], mask);
    case OpCode::kRY:
      return pauli_overlap_imag<OpCode::kRY>(lambda, phi, size, op.targets[0], mask);
    default:
      return pauli_overlap_imag<OpCode::kRZ>(lambda, phi, size, op.targets[0], mask);
  }
}

// out += coefficient * P psi, with P|k> = i^{#Y} (-1)^{|k & z|} |k ^ x>.
void add_pauli(const Complex* psi, Complex* out, Index size, const PauliTerm& term,
               double coefficient) {
  static constexpr double kReal[4] = {1, 0, -1, 0}, kImag[4] = {0, 1, 0, -1};  // i^{#Y}
  const int power = term.y_count() & 3;
  const double fr = kReal[power] * coefficient, fi = kImag[power] * coefficient;
  const Index x = term.x_mask, z = term.z_mask;
  parallel_for(size, size, [&](Index begin, Index end) {
    for (Index j = begin; j < end; ++j) {
      const Index k = j ^ x;
      const double sign = (std::popcount(k & z) & 1) ? -1.0 : 1.0;
      const double pr = psi[k].real(), pi = psi[k].imag();
      out[j] += Complex{sign * (fr * pr - fi * pi), sign * (fr * pi + fi * pr)};
    }
  });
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
                    Index row_length) {
  const auto& ops = circuit.ops();
  const Index size = phi.size();
  const int n = phi.n_qubits;
  const std::size_t stop = first_parameterised(circuit);
  for (std::size_t k = ops.size(); k-- > stop;) {
    const Op& op = ops[k];
    const double angle = op.angle_for(row);
    const bool slotted = op.param >= 0;
    const bool rotation = slotted && rotation_kind(op.code);
    const Index mask = control_mask(op);
    double* slot_gradients = gradients + (slotted ? op.param : 0);
    if (rotation) {
      for (Index l = 0; l < n_lambdas; ++l) {
        slot_gradients[l * row_length] +=
            rotation_term(op, lambdas + l * size, phi.data, size, mask);
      }
    }
    const KernelOp undo = undo_op(op, angle);
    apply_kernel(phi, undo);
    if (slotted && !rotation) {
      std::copy(phi.data, phi.data + size, mu);
      apply_kernel({mu, n}, derivative_op(op, angle));
      for (Index l = 0; l < n_lambdas; ++l) {
        slot_gradients[l * row_length] +=
            2.0 * masked_real_overlap(lambdas + l * size, mu, size, mask);
      }
    }
    if (k == stop) break;  // the lambdas are not needed any further
    for (Index l = 0; l < n_lambdas; ++l) apply_kernel({lambdas + l * size, n}, undo);
  }
}

// Runs body(row) for every row. Rows of small states run side by side on threads when the whole
// batch is worth a fork (a sweep touches each amplitude a few times per op, so the work counts
// ops, not just amplitudes); rows of large states run one after another and split their loops.
template <class Body>
void for_rows(Index n_rows, const Circuit& circuit, Body&& body) {
  const Index size = Index{1} << circuit.n_qubits();
  const Index touched =
      size < kParallelAmplitudes ? n_rows * size * (3 * circuit.ops().size() + 1) : 0;
  parallel_for(n_rows, touched, [&](Index begin, Index end) {
    for (Index b = begin; b < end; ++b) body(b);
  });
}

// The final state of one row; blocking only pays for states too large to share out by rows.
void run_forward(StateView phi, const Circuit& circuit, std::span<const double> row) {
  set_zero_state(phi);
  const int block_qubits = phi.size() < kParallelAmplitudes ? 0 : kDefaultBlockQubits;
  apply_circuit(phi, circuit, row, {true, block_qubits});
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
  for_rows(n_rows, circuit, [&](Index b) {
    const auto row = params.subspan(b * row_length, row_length);
    StateVector phi(n);
    run_forward(phi.view(), circuit, row);
    StateVector lambdas(n, n_terms);
    StateVector mu(n);
    const Index size = phi.size();
    for (Index t = 0; t < n_terms; ++t) {
      Complex* lambda = lambdas.data() + t * size;
      std::fill(lambda, lambda + size, Complex{});
      add_pauli(phi.data(), lambda, size, terms[t], 1.0);
      out.values[b * n_terms + t] = masked_real_overlap(phi.data(), lambda, size, 0);
    }
    backward_sweep(circuit, row, phi.view(), lambdas.data(), n_terms, mu.data(),
                   out.jacobian.data() + b * n_terms * row_length, row_length);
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
  for_rows(n_rows, circuit, [&](Index b) {
    const auto row = params.subspan(b * row_length, row_length);
    const auto weights = cotangents.subspan(b * n_terms, n_terms);
    if (std::all_of(weights.begin(), weights.end(), [](double g) { return g == 0.0; })) return;
    StateVector phi(n);
    run_forward(phi.view(), circuit, row);
    StateVector lambda(n);
    StateVector mu(n);
    const Index size = phi.size();
    std::fill(lambda.data(), lambda.data() + size, Complex{});
    for (Index t = 0; t < n_terms; ++t) {
      if (weights[t] != 0.0) add_pauli(phi.data(), lambda.data(), size, terms[t], weights[t]);
    }
    backward_sweep(circuit, row, phi.view(), lambda.data(), 1, mu.data(),
                   out.data() + b * row_length, row_length);
  });
  return out;
}

}  // namespace orvessa::simulation
