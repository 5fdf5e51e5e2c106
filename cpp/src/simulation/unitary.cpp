#include "orvessa/simulation/unitary.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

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
  StateVector columns(n, Index{1} << n);
  const Index dim = Index{1} << n;
  const auto count = static_cast<std::int64_t>(dim);
#pragma omp parallel for schedule(dynamic, 4) if (n >= 6)
  for (std::int64_t j = 0; j < count; ++j) {
    Complex* column = columns.data() + static_cast<Index>(j) * dim;
    for (Index i = 0; i < dim; ++i) column[i] = Complex{};
    column[j] = 1.0;
    run_plan({column, n}, plan, false);
  }
  return columns;
}

}  // namespace orvessa::simulation
