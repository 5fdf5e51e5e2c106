#pragma once
// Reduced states. Density matrices use the engine's bit order (index bit q is qubit q); a
// reduced matrix over a qubit list has bit i of its index on the i-th listed qubit.

#include <Eigen/Dense>
#include <span>

#include "orvessa/common/types.hpp"

namespace orvessa::quantum_info {

using DensityMatrix = Eigen::Matrix<Complex, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using DensityRef = Eigen::Ref<const DensityMatrix>;

// Throws std::invalid_argument unless `rho` is square with 2^n_qubits rows.
void check_density_matrix(const DensityRef& rho, int n_qubits);

// Traces out every qubit not in `keep`: rho = M M^dagger, M the state reshaped (kept, rest).
DensityMatrix reduced_density_matrix(ConstStateView state, std::span<const int> keep);

// The same from a density matrix of n_qubits qubits.
DensityMatrix partial_trace(const DensityRef& rho, int n_qubits, std::span<const int> keep);

// Transposes the listed qubits' indices.
DensityMatrix partial_transpose(const DensityRef& rho, int n_qubits, std::span<const int> qubits);

}  // namespace orvessa::quantum_info
