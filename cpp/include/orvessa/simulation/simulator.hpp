#pragma once
// Runs circuits on state vectors in place: fusion, cache blocking, then the kernels.

#include <span>

#include "orvessa/simulation/block_plan.hpp"
#include "orvessa/simulation/circuit.hpp"
#include "orvessa/simulation/state_vector.hpp"

namespace orvessa::simulation {

// States of fewer qubits skip step 3 of the fuser (merging blocks): their passes are cheaper
// than the matrix products it needs.
inline constexpr int kMinMergeQubits = 12;

struct SimulationOptions {
  bool fuse = true;
  int block_qubits = kDefaultBlockQubits;  // < 2 disables blocking
};

// Applies the circuit to `state` (which must have the circuit's qubit count) in place.
void apply_circuit(StateView state, const Circuit& circuit, std::span<const double> params,
                   const SimulationOptions& options = {});

// The circuit's state from |0...0>.
StateVector simulate(const Circuit& circuit, std::span<const double> params,
                     const SimulationOptions& options = {});

}  // namespace orvessa::simulation
