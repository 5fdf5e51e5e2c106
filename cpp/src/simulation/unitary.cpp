/*
 * Builds the full unitary of a circuit one column at a time: column j is the circuit's plan
 * applied to the basis state |j>. The plan is made once and shared by all columns. The columns run
 * in parallel, and each writes only its own dim-long slice.
 */
#include "orvessa/simulation/unitary.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "orvessa/common/parallel.hpp"
#include "orvessa/simulation/block_plan.hpp"
#include "orvessa/simulation/fuser.hpp"

namespace orvessa::simulation {

StateVector circuit_unitary(const Circuit& circuit, std::span<const double> params) {
  const int n = circuit.n_qubits();
  if (n > kMaxUnitaryQubits) {
    throw std::length_error("the unitary of a " + std::to_string(n) +
                            "-qubit circuit is too large; the limit is " +
                            std::to_string(kMaxUnitaryQubits) + " qubits");
  }
  const auto plan = make_plan(kernel_ops(circuit, params, true), n, 0);
  // The result is held as 2^n copies of an n-qubit state, so copy j is column j and the storage is
  // column-major. The StateVector size limit also applies here.
  StateVector columns(n, Index{1} << n);
  const Index dim = Index{1} << n;
  parallel_for_each(dim, dim, [&](Index j) {
    Complex* column = columns.data() + j * dim;
    std::fill_n(column, dim, Complex{});
    column[j] = 1.0;
    run_plan({column, n}, plan);
  });
  return columns;
}

}  // namespace orvessa::simulation
