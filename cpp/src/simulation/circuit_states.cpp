#include "orvessa/simulation/circuit_states.hpp"

#include <stdexcept>
#include <string>

#include "orvessa/common/parallel.hpp"
#include "orvessa/simulation/simulator.hpp"

namespace orvessa::simulation {

StateVector circuit_states(std::span<const Circuit* const> circuits) {
  if (circuits.empty()) throw std::invalid_argument("no circuits given");
  for (std::size_t c = 0; c < circuits.size(); ++c) {
    if (circuits[c] == nullptr) {
      throw std::invalid_argument("circuit " + std::to_string(c) + " is missing");
    }
    if (circuits[c]->n_qubits() != circuits[0]->n_qubits()) {
      throw std::invalid_argument(
          "circuit " + std::to_string(c) + " has " + std::to_string(circuits[c]->n_qubits()) +
          " qubits, circuit 0 has " + std::to_string(circuits[0]->n_qubits()));
    }
    if (circuits[c]->n_params() > 0) {
      throw std::invalid_argument("circuit " + std::to_string(c) + " uses " +
                                  std::to_string(circuits[c]->n_params()) +
                                  " parameter slots; bind its angles first");
    }
  }
  const int n = circuits[0]->n_qubits();
  const Index size = Index{1} << n;
  StateVector out(n, circuits.size());
  // Small states run side by side on threads when the whole batch is worth a fork, counting
  // every op's pass over its state; large states run one after another and split their loops.
  Index touched = 0;
  if (size < kParallelAmplitudes) {
    for (const Circuit* circuit : circuits) touched += (circuit->ops().size() + 1) * size;
  }
  const int block_qubits = size < kParallelAmplitudes ? 0 : kDefaultBlockQubits;
  parallel_for(circuits.size(), touched, [&](Index begin, Index end) {
    for (Index c = begin; c < end; ++c) {
      const StateView view{out.data() + c * size, n};
      set_zero_state(view);
      apply_circuit(view, *circuits[c], {}, {true, block_qubits});
    }
  });
  return out;
}

}  // namespace orvessa::simulation
