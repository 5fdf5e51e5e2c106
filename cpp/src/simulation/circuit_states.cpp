#include "orvessa/simulation/circuit_states.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "orvessa/simulation/kernels.hpp"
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
  const bool per_circuit = size < kParallelThreshold;
  // A batch of a few hundred thousand amplitude updates runs on the calling thread: waking a
  // team of threads would cost more than it saves.
  constexpr Index kThreadedWork = Index{1} << 18;
  Index work = 0;
  for (const Circuit* circuit : circuits) work += (circuit->ops().size() + 1) * size;
  const bool worth_threads = work >= kThreadedWork;
  const auto count = static_cast<std::int64_t>(circuits.size());
#pragma omp parallel for schedule(dynamic) if (per_circuit && worth_threads && count > 1)
  for (std::int64_t c = 0; c < count; ++c) {
    const StateView view{out.data() + static_cast<Index>(c) * size, n};
    set_zero_state(view);
    apply_circuit(view, *circuits[static_cast<std::size_t>(c)], {},
                  {true, per_circuit ? 0 : kDefaultBlockQubits, !per_circuit});
  }
  return out;
}

}  // namespace orvessa::simulation
