/*
 * Computes scalar measures of states given as state vectors or density matrices: entropy, purity,
 * fidelity, two-qubit concurrence and negativity. Most of them go through a Hermitian eigensolver
 * on a dense copy of the matrix and clip small negative eigenvalues left by rounding before taking
 * logs or roots. Only shapes are checked; Hermiticity, unit trace and positivity are assumed by
 * the formulas.
 */
#include "orvessa/quantum_info/measures.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvessa/simulation/state_vector.hpp"

namespace orvessa::quantum_info {
namespace {

using ColumnMatrix = Eigen::MatrixXcd;

void check_square(const DensityRef& rho, const char* what) {
  if (rho.rows() != rho.cols() || rho.rows() == 0) {
    throw std::invalid_argument(std::string(what) + " must be a non-empty square matrix, got " +
                                std::to_string(rho.rows()) + " x " + std::to_string(rho.cols()));
  }
}

Eigen::VectorXd hermitian_eigenvalues(const DensityRef& rho) {
  const ColumnMatrix m = rho;
  // Eigen's self-adjoint solver returns real eigenvalues in increasing order and reads only the
  // lower triangle of the copy.
  Eigen::SelfAdjointEigenSolver<ColumnMatrix> solver(m, Eigen::EigenvaluesOnly);
  return solver.eigenvalues();
}

ColumnMatrix hermitian_sqrt(const DensityRef& rho) {
  const ColumnMatrix m = rho;
  Eigen::SelfAdjointEigenSolver<ColumnMatrix> solver(m);
  // Negative eigenvalues left by rounding are clamped to 0 so their roots exist; the result is V
  // diag(sqrt lambda) V†.
  const Eigen::VectorXd roots = solver.eigenvalues().cwiseMax(0.0).cwiseSqrt();
  return solver.eigenvectors() * roots.asDiagonal() * solver.eigenvectors().adjoint();
}

}  // namespace

double von_neumann_entropy(const DensityRef& rho, double base) {
  check_square(rho, "density matrix");
  // Writing !(base > 0.0) also rejects a NaN base.
  if (!(base > 0.0) || base == 1.0) {
    throw std::invalid_argument("logarithm base must be positive and not 1");
  }
  double entropy = 0.0;
  for (double lambda : hermitian_eigenvalues(rho)) {
    // Eigenvalues at or below 1e-15 are skipped, since lambda log lambda tends to 0 there; the
    // natural-log sum is divided by log(base), so eigenvalues {1/2, 1/2} in base 2 give 1.
    if (lambda > 1e-15) entropy -= lambda * std::log(lambda);
  }
  return std::max(0.0, entropy / std::log(base));
}

double purity(const DensityRef& rho) {
  check_square(rho, "density matrix");
  return (rho * rho).trace().real();
}

double state_fidelity(ConstStateView psi, ConstStateView phi) {
  // |<psi|phi>|^2, which is 1 for equal normalised states and 0 for orthogonal ones.
  return std::norm(simulation::inner_product(psi, phi));
}

double state_fidelity(ConstStateView psi, const DensityRef& rho) {
  check_density_matrix(rho, psi.n_qubits);
  const Eigen::Map<const Eigen::VectorXcd> v(psi.data, static_cast<Eigen::Index>(psi.size()));
  // <psi|rho|psi>, clamped at 0 against rounding.
  return std::max(0.0, (v.adjoint() * rho * v)(0, 0).real());
}

double state_fidelity(const DensityRef& rho, const DensityRef& sigma) {
  check_square(rho, "density matrix");
  if (rho.rows() != sigma.rows() || rho.cols() != sigma.cols()) {
    throw std::invalid_argument("fidelity of density matrices of different shapes");
  }
  // Uhlmann fidelity (tr sqrt(sqrt(rho) sigma sqrt(rho)))^2, taken as the squared sum of the roots
  // of inner's clamped eigenvalues.
  const ColumnMatrix root = hermitian_sqrt(rho);
  const ColumnMatrix inner = root * sigma * root;
  double total = 0.0;
  for (double mu : hermitian_eigenvalues(inner)) total += std::sqrt(std::max(0.0, mu));
  return total * total;
}

double concurrence(const DensityRef& rho) {
  if (rho.rows() != 4 || rho.cols() != 4) {
    throw std::invalid_argument("concurrence needs a 4 x 4 two-qubit density matrix, got " +
                                std::to_string(rho.rows()) + " x " + std::to_string(rho.cols()));
  }
  // Y (x) Y is the anti-diagonal with signs (-1, 1, 1, -1).
  Eigen::Matrix4cd yy = Eigen::Matrix4cd::Zero();
  yy(0, 3) = -1.0;
  yy(1, 2) = 1.0;
  yy(2, 1) = 1.0;
  yy(3, 0) = -1.0;
  const Eigen::Matrix4cd r = rho;
  // The concurrence is max(0, l1 - l2 - l3 - l4) over the square roots of the eigenvalues of rho
  // times its spin flip, sorted in decreasing order; that product is not Hermitian, so the general
  // complex solver is used and imaginary parts are dropped.
  const Eigen::Matrix4cd spin_flipped = yy * r.conjugate() * yy;
  Eigen::ComplexEigenSolver<Eigen::Matrix4cd> solver(r * spin_flipped, false);
  std::vector<double> roots;
  for (const auto& value : solver.eigenvalues()) {
    roots.push_back(std::sqrt(std::max(0.0, value.real())));
  }
  std::sort(roots.begin(), roots.end(), std::greater<>());
  return std::max(0.0, roots[0] - roots[1] - roots[2] - roots[3]);
}

double negativity(const DensityRef& rho, int n_qubits, std::span<const int> qubits) {
  const DensityMatrix transposed = partial_transpose(rho, n_qubits, qubits);
  double total = 0.0;
  for (double lambda : hermitian_eigenvalues(transposed)) {
    // Negativity is the sum of the magnitudes of the negative eigenvalues of the partial
    // transpose; a Bell state gives 0.5.
    if (lambda < 0.0) total -= lambda;
  }
  return total;
}

}  // namespace orvessa::quantum_info
