#pragma once
// Adjoint differentiation of Pauli expectation values in a circuit's parameter slots.
//
// With psi = U_N ... U_1 |0> and an observable H, the derivative of <psi|H|psi> in the angle of
// op k is 2 Re <lambda_k| dU_k |phi_{k-1}>, where phi_{k-1} = U_{k-1} ... U_1 |0> is the state
// before op k and lambda_k = U_{k+1}^dagger ... U_N^dagger H |psi>. One forward simulation and
// one sweep back through the ops (undoing each gate on phi and on lambda) give every
// derivative; a slot used by several ops gathers the terms of all of them.

#include <span>
#include <vector>

#include "orvessa/common/types.hpp"
#include "orvessa/simulation/circuit.hpp"
#include "orvessa/simulation/expectation.hpp"

namespace orvessa::simulation {

struct ExpectationJacobian {
  Index n_rows = 0;
  Index n_terms = 0;
  Index row_length = 0;
  std::vector<double> values;    // [row][term]: <P_term>
  std::vector<double> jacobian;  // [row][term][slot]: d<P_term> / d params[row][slot]
};

// Row b of `params` (n_rows x row_length, row-major, row_length >= circuit.n_params()) is one
// parameter vector. Slots no op uses get derivative 0. Rows run on separate threads for small
// states. Throws std::invalid_argument for a table of the wrong size, a short row or a term
// acting outside the circuit's qubits.
ExpectationJacobian adjoint_jacobian(const Circuit& circuit, std::span<const double> params,
                                     Index n_rows, Index row_length,
                                     std::span<const PauliTerm> terms);

// Vector-Jacobian product: out[b][slot] = sum_t cotangents[b][t] d<P_t>/d params[b][slot], with
// one backward sweep per row for the observable sum_t cotangents[b][t] P_t.
std::vector<double> adjoint_vjp(const Circuit& circuit, std::span<const double> params,
                                Index n_rows, Index row_length, std::span<const PauliTerm> terms,
                                std::span<const double> cotangents);

}  // namespace orvessa::simulation
