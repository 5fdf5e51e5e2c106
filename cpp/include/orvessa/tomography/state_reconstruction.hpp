#pragma once
// Density matrices from Pauli-basis measurement data. A basis gives each qubit one of X, Y, Z;
// its outcome index has bit q for qubit q, 0 meaning the +1 eigenvector. Outcome projectors of a
// basis are Pi_o = 2^-n sum_S (-1)^{|o & S|} P_S, P_S carrying the basis letters on the qubits
// of S, so probabilities and Pauli expectation values are one Walsh-Hadamard transform apart.

#include <cstdint>
#include <span>

#include "orvessa/quantum_info/density_matrix.hpp"
#include "orvessa/tomography/pauli_basis.hpp"

namespace orvessa::tomography {

using quantum_info::DensityMatrix;

// Measurement records: `letters` holds n_qubits letter codes per basis (1 = X, 2 = Y, 3 = Z,
// entry q for qubit q) and `probabilities` 2^n_qubits outcome frequencies per basis, basis after
// basis.
struct BasisData {
  int n_qubits = 0;
  std::span<const std::uint8_t> letters;
  std::span<const double> probabilities;

  Index n_bases() const noexcept;
  // Throws std::invalid_argument for sizes that disagree, a letter outside 1..3 or a negative
  // or non-finite frequency.
  void check() const;
};

// rho = 2^-n sum_P <P> P, where <P> averages the estimate of every basis that carries P's letters
// on P's non-identity qubits (0 when no basis does) and <I> = 1.
DensityMatrix linear_inversion(const BasisData& data);

struct MleResult {
  DensityMatrix rho;
  int steps = 0;             // R rho R updates made
  double last_change = 0.0;  // Frobenius norm of the last update
};

// Iterates rho <- R rho R / tr(R rho R), R = sum f_o / p_o Pi_o over the outcomes with f_o > 0,
// from the maximally mixed state, until an update changes rho by less than `tolerance` (Frobenius
// norm) or after `max_steps` updates. The result is Hermitian, positive semi-definite, trace 1.
MleResult maximum_likelihood(const BasisData& data, int max_steps, double tolerance);

}  // namespace orvessa::tomography
