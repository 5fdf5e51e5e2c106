#pragma once
// Pauli-string and weighted Pauli-sum expectation values, computed on the state directly:
// P = i^{#Y} X^x Z^z sends |k> to i^{#Y} (-1)^{|k & z|} |k ^ x>, so <psi|P|psi> is one pass.

#include <span>
#include <string_view>
#include <vector>

#include "orvessa/common/types.hpp"

namespace orvessa::simulation {

struct PauliTerm {
  Index x_mask = 0;  // qubits carrying X or Y
  Index z_mask = 0;  // qubits carrying Z or Y

  int y_count() const noexcept;
  int highest_qubit() const noexcept;  // -1 for the identity
};

// Character q acts on qubit q: 'X', 'Y', 'Z'; 'I' and any other character are the identity.
// Throws std::invalid_argument for a non-identity letter at qubit 64 or beyond.
PauliTerm parse_pauli(std::string_view text);

// <psi|P|psi> (real for a Pauli string). Throws std::invalid_argument when the term acts on a
// qubit outside the state.
double expectation(ConstStateView state, const PauliTerm& term);

// sum_t coefficients[t] <P_t>.
double pauli_sum_expectation(ConstStateView state, std::span<const PauliTerm> terms,
                             std::span<const double> coefficients);

// Row b, term t of the result: <psi_b|P_t|psi_b>, for states stored row after row.
std::vector<double> batch_expectations(const Complex* states, Index n_states, int n_qubits,
                                       std::span<const PauliTerm> terms);

}  // namespace orvessa::simulation
