#pragma once
// Batches: one parameterised circuit run for many parameter vectors, and the fidelity (Gram)
// matrix |<a_i|b_j>|^2 between two batches of states computed as one complex matrix product.

#include <span>

#include "orvessa/simulation/circuit.hpp"
#include "orvessa/simulation/state_vector.hpp"

namespace orvessa::simulation {

// Row b of `params` (n_rows x row_length, row-major) gives state row b of the result
// (n_rows x 2^n). Rows run on separate threads for small states.
StateVector batch_states(const Circuit& circuit, std::span<const double> params, Index n_rows,
                         Index row_length);

// out[i * n_b + j] = |<a_i|b_j>|^2 for states stored row after row, each of `size` amplitudes.
void fidelity_matrix(const Complex* a, Index n_a, const Complex* b, Index n_b, Index size,
                     double* out);

}  // namespace orvessa::simulation
