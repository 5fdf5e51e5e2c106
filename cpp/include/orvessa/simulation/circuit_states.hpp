#pragma once
// States of many different circuits of one width, computed in one call.

#include <span>

#include "orvessa/simulation/circuit.hpp"
#include "orvessa/simulation/state_vector.hpp"

namespace orvessa::simulation {

// Row c of the result is the state of circuits[c] from |0...0> (fixed angles only). Circuits run
// on separate threads for small states. Throws std::invalid_argument for an empty list, a null
// entry, circuits of different widths or a circuit that needs parameter values.
StateVector circuit_states(std::span<const Circuit* const> circuits);

}  // namespace orvessa::simulation
