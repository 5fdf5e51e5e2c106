#pragma once
// Scalar figures of states: entropy, purity, fidelities, two-qubit concurrence, negativity.
// Density matrices are taken as Hermitian; tiny negative eigenvalues from rounding count as 0.

#include "orvessa/quantum_info/density_matrix.hpp"

namespace orvessa::quantum_info {

// -sum lambda log(lambda), in units of log(base) (base 2: bits).
double von_neumann_entropy(const DensityRef& rho, double base = 2.0);

// tr(rho^2).
double purity(const DensityRef& rho);

// |<psi|phi>|^2.
double state_fidelity(ConstStateView psi, ConstStateView phi);
// <psi|rho|psi>.
double state_fidelity(ConstStateView psi, const DensityRef& rho);
// (tr sqrt(sqrt(rho) sigma sqrt(rho)))^2.
double state_fidelity(const DensityRef& rho, const DensityRef& sigma);

// Wootters' concurrence of a two-qubit (4 x 4) density matrix.
double concurrence(const DensityRef& rho);

// Sum of the magnitudes of the negative eigenvalues of the partial transpose over `qubits`.
double negativity(const DensityRef& rho, int n_qubits, std::span<const int> qubits);

}  // namespace orvessa::quantum_info
