#include "orvessa/simulation/simulator.hpp"

#include <stdexcept>
#include <string>

#include "orvessa/simulation/fuser.hpp"

namespace orvessa::simulation {

void apply_circuit(StateView state, const Circuit& circuit, std::span<const double> params,
                   const SimulationOptions& options) {
  if (state.n_qubits != circuit.n_qubits()) {
    throw std::invalid_argument("state of " + std::to_string(state.n_qubits) +
                                " qubits given to a circuit of " +
                                std::to_string(circuit.n_qubits()) + " qubits");
  }
  auto ops = kernel_ops(circuit, params, options.fuse);
  // Merging blocks costs matrix products per op; it pays off once passes over the state cost
  // more than that, from a few thousand amplitudes on.
  const bool merge = options.fuse && circuit.n_qubits() >= kMinMergeQubits;
  const auto plan = make_plan(std::move(ops), circuit.n_qubits(), options.block_qubits, merge);
  run_plan(state, plan);
}

StateVector simulate(const Circuit& circuit, std::span<const double> params,
                     const SimulationOptions& options) {
  StateVector state(circuit.n_qubits());
  set_zero_state(state.view());
  apply_circuit(state.view(), circuit, params, options);
  return state;
}

}  // namespace orvessa::simulation
