#pragma once
// The full unitary of a circuit, column by column: column j is the circuit applied to |j>.

#include <span>

#include "orvessa/simulation/circuit.hpp"
#include "orvessa/simulation/state_vector.hpp"

namespace orvessa::simulation {

// 12 qubits: a 4096 x 4096 complex matrix of 256 MiB.
inline constexpr int kMaxUnitaryQubits = 12;

// Returns a buffer of 4^n amplitudes holding U column after column (entry j * 2^n + i is
// <i|U|j>). Throws std::length_error past kMaxUnitaryQubits.
StateVector circuit_unitary(const Circuit& circuit, std::span<const double> params);

}  // namespace orvessa::simulation
