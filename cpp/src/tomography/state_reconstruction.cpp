/*
 * Reconstructs an n-qubit density matrix from outcome frequencies measured in product Pauli bases,
 * either by linear inversion or by iterative maximum likelihood. Each basis assigns X, Y or Z to
 * every qubit. For a subset S of qubits, the outcome parity on S estimates tr(rho P_S), and one
 * Walsh-Hadamard transform of the frequencies gives this for every S at once. pauli_indices maps
 * each (basis, S) to its Pauli slot, both estimators accumulate values in those slots, and expand
 * turns the slots into a matrix through pauli_expansion.
 */
#include "orvessa/tomography/state_reconstruction.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvessa::tomography {
namespace {

// A probability below this counts as this when it divides a positive frequency: rounding can
// push a projector's weight to (or just below) zero while the data still see that outcome.
constexpr double kProbabilityFloor = 1e-15;

// Base-4 index of P_S for every subset S (bit mask over qubits) of every basis.
std::vector<Index> pauli_indices(const BasisData& data) {
  const int n = data.n_qubits;
  const Index size = Index{1} << n;
  std::vector<Index> table(data.n_bases() * size);
  for (Index b = 0; b < data.n_bases(); ++b) {
    Index x = 0, z = 0;
    for (int q = 0; q < n; ++q) {
      const auto letter = data.letters[b * static_cast<Index>(n) + static_cast<Index>(q)];
      // Letter codes 1, 2 and 3 are X, Y and Z. X sets only the x bit, Z only the z bit, and Y
      // both, matching the digits of pauli_index.
      if (letter != 3) x |= Index{1} << q;
      if (letter != 1) z |= Index{1} << q;
    }
    // Masking by s leaves the identity on qubits outside S, so s = 0 always maps to index 0, the
    // identity.
    for (Index s = 0; s < size; ++s) table[b * size + s] = pauli_index(x & s, z & s);
  }
  return table;
}

DensityMatrix expand(const std::vector<Complex>& coefficients, int n_qubits, double scale) {
  const auto dim = static_cast<Eigen::Index>(Index{1} << n_qubits);
  DensityMatrix rho(dim, dim);
  pauli_expansion(coefficients.data(), n_qubits, rho.data());
  rho *= scale;
  return rho;
}

// A k x k product that Eigen runs without its blocked general path, which costs more than the
// arithmetic at these sizes.
void multiply(const DensityMatrix& a, const DensityMatrix& b, DensityMatrix& out) {
  // noalias skips the temporary, so out must be a different matrix from a and from b. Every call
  // here passes three distinct matrices.
  out.noalias() = a.lazyProduct(b);
}

}  // namespace

Index BasisData::n_bases() const noexcept {
  // With zero qubits there are no letters, so the basis count comes from the frequencies, one per
  // basis.
  return n_qubits == 0 ? probabilities.size() : letters.size() / static_cast<Index>(n_qubits);
}

void BasisData::check() const {
  check_pauli_qubits(n_qubits, "state tomography");
  const Index size = Index{1} << n_qubits;
  const Index bases = n_bases();
  if (letters.size() != bases * static_cast<Index>(n_qubits) ||
      probabilities.size() != bases * size) {
    throw std::invalid_argument("measurement data of " + std::to_string(letters.size()) +
                                " letters and " + std::to_string(probabilities.size()) +
                                " frequencies do not form whole bases of " +
                                std::to_string(n_qubits) + " qubits");
  }
  for (Index i = 0; i < letters.size(); ++i) {
    if (letters[i] < 1 || letters[i] > 3) {
      throw std::invalid_argument("basis " + std::to_string(i / static_cast<Index>(n_qubits)) +
                                  ": letter code " + std::to_string(letters[i]) +
                                  " is not 1 (X), 2 (Y) or 3 (Z)");
    }
  }
  for (Index i = 0; i < probabilities.size(); ++i) {
    // !(x >= 0.0) is written this way so that NaN is rejected too.
    if (!(probabilities[i] >= 0.0) || !std::isfinite(probabilities[i])) {
      throw std::invalid_argument("basis " + std::to_string(i / size) + ", outcome " +
                                  std::to_string(i % size) + ": frequency " +
                                  std::to_string(probabilities[i]) +
                                  " is not a finite non-negative number");
    }
  }
}

DensityMatrix linear_inversion(const BasisData& data) {
  data.check();
  const int n = data.n_qubits;
  const Index size = Index{1} << n;
  const Index n_paulis = size * size;
  const auto table = pauli_indices(data);
  std::vector<double> sums(n_paulis, 0.0), counts(n_paulis, 0.0), estimate(size);
  for (Index b = 0; b < data.n_bases(); ++b) {
    std::copy_n(data.probabilities.begin() + static_cast<std::ptrdiff_t>(b * size), size,
                estimate.begin());
    walsh_hadamard(std::span<double>(estimate));
    for (Index s = 0; s < size; ++s) {
      // Several bases can measure the same Pauli; for example, XX and XZ both give X on qubit 0.
      // The estimates are therefore summed and counted, and then averaged.
      sums[table[b * size + s]] += estimate[s];
      counts[table[b * size + s]] += 1.0;
    }
  }
  std::vector<Complex> coefficients(n_paulis);
  for (Index i = 0; i < n_paulis; ++i) {
    // Paulis that no basis measures get coefficient 0.
    coefficients[i] = counts[i] > 0.0 ? sums[i] / counts[i] : 0.0;
  }
  // tr(rho I) is 1 for any state, so this overrides the identity estimate from the data, which is
  // the sum of one basis's frequencies.
  coefficients[0] = 1.0;
  // rho = 2^-n sum_P tr(rho P) P, which is why the scale is 1/size.
  return expand(coefficients, n, 1.0 / static_cast<double>(size));
}

MleResult maximum_likelihood(const BasisData& data, int max_steps, double tolerance) {
  data.check();
  if (max_steps < 0) {
    throw std::invalid_argument("max_steps must be >= 0, got " + std::to_string(max_steps));
  }
  const int n = data.n_qubits;
  const Index size = Index{1} << n;
  const Index n_paulis = size * size;
  const auto dim = static_cast<Eigen::Index>(size);
  const double inv_size = 1.0 / static_cast<double>(size);
  const auto table = pauli_indices(data);

  const PauliTransform paulis(n);
  const Index n_bases = data.n_bases();
  MleResult result;
  // The iteration starts from the maximally mixed state.
  result.rho = DensityMatrix::Identity(dim, dim) * inv_size;
  DensityMatrix r(dim, dim), half(dim, dim), next(dim, dim);
  std::vector<Complex> rho_paulis(n_paulis), r_paulis(n_paulis);
  std::vector<double> weights(size);
  for (int step = 0; step < max_steps; ++step) {
    paulis.coefficients(result.rho.data(), rho_paulis.data());
    std::fill(r_paulis.begin(), r_paulis.end(), Complex{});
    for (Index b = 0; b < n_bases; ++b) {
      const Index* indices = table.data() + b * size;
      const double* frequencies = data.probabilities.data() + b * size;
      // Outcome probabilities p_o = 2^-n sum_S (-1)^{|o & S|} tr(rho P_S).
      for (Index s = 0; s < size; ++s) weights[s] = rho_paulis[indices[s]].real();
      walsh_hadamard(std::span<double>(weights));
      for (Index o = 0; o < size; ++o) {
        const double f = frequencies[o];
        // This sets w_o = f_o / p_o. Outcomes with zero frequency contribute 0, and the floor
        // keeps the division finite when p_o rounds to zero or below.
        weights[o] = f > 0.0 ? f / std::max(weights[o] * inv_size, kProbabilityFloor) : 0.0;
      }
      // sum_o w_o Pi_o = 2^-n sum_S (sum_o (-1)^{|o & S|} w_o) P_S.
      walsh_hadamard(std::span<double>(weights));
      for (Index s = 0; s < size; ++s) r_paulis[indices[s]] += weights[s] * inv_size;
    }
    paulis.expansion(r_paulis.data(), r.data());
    // Each step maps rho to R rho R / tr(R rho R), where R is the sum over bases and outcomes of
    // w_o Pi_o.
    multiply(r, result.rho, half);
    multiply(half, r, next);
    const double trace = next.trace().real();
    // !(trace > 0.0) is written this way so that NaN fails the check as well.
    if (!(trace > 0.0) || !std::isfinite(trace)) {
      throw std::runtime_error("maximum-likelihood step " + std::to_string(step) +
                               " gave a state of trace " + std::to_string(trace));
    }
    // Normalised and made exactly Hermitian against rounding.
    half = (next + next.adjoint()) * (0.5 / trace);
    // The change is the Frobenius norm of the difference between consecutive iterates.
    result.last_change = (half - result.rho).norm();
    result.rho.swap(half);
    result.steps = step + 1;
    // steps counts completed steps, including the one that met the tolerance. With max_steps = 0
    // the loop never runs, and the maximally mixed state is returned.
    if (result.last_change < tolerance) break;
  }
  return result;
}

}  // namespace orvessa::tomography
