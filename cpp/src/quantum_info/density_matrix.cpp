/*
 * Builds and transforms density matrices on a bit layout where qubit q is bit q of a basis index.
 * Helpers expand a qubit list into the index offsets of all its bit combinations and list the
 * qubits not in it. reduced_density_matrix reshapes a pure state into a kept-by-rest matrix M and
 * returns M M†. partial_trace and partial_transpose read an existing density matrix through the
 * same offsets or through a bit mask, after check_density_matrix and check_qubit_list have checked
 * the inputs.
 */
#include "orvessa/quantum_info/density_matrix.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvessa/common/parallel.hpp"
#include "orvessa/common/qubit_checks.hpp"

namespace orvessa::quantum_info {
namespace {

// Offset of every index of the listed qubits (bit i of the index -> qubit qubits[i]).
std::vector<Index> offsets_of(std::span<const int> qubits) {
  // Entry a sets bit qubits[i] for each set bit i of a, so qubits {2, 0} give offsets {0, 4, 1,
  // 5}.
  std::vector<Index> offsets(Index{1} << qubits.size(), 0);
  for (Index a = 0; a < offsets.size(); ++a) {
    for (std::size_t i = 0; i < qubits.size(); ++i) {
      if (a >> i & 1) offsets[a] |= Index{1} << qubits[i];
    }
  }
  return offsets;
}

// Qubits 0..n_qubits-1 that are not kept, in ascending order; every entry of keep must already lie
// in that range.
std::vector<int> complement(std::span<const int> keep, int n_qubits) {
  std::vector<bool> kept(static_cast<std::size_t>(n_qubits), false);
  for (int q : keep) kept[static_cast<std::size_t>(q)] = true;
  std::vector<int> rest;
  for (int q = 0; q < n_qubits; ++q) {
    if (!kept[static_cast<std::size_t>(q)]) rest.push_back(q);
  }
  return rest;
}

}  // namespace

void check_density_matrix(const DensityRef& rho, int n_qubits) {
  if (n_qubits < 0 || n_qubits > 15) {
    throw std::invalid_argument("density matrices of 0 to 15 qubits are supported, got " +
                                std::to_string(n_qubits));
  }
  // dim is 2^n, so 3 qubits need an 8 x 8 matrix.
  const auto dim = static_cast<Eigen::Index>(Index{1} << n_qubits);
  if (rho.rows() != dim || rho.cols() != dim) {
    throw std::invalid_argument("density matrix of " + std::to_string(n_qubits) +
                                " qubits must be " + std::to_string(dim) + " x " +
                                std::to_string(dim) + ", got " + std::to_string(rho.rows()) +
                                " x " + std::to_string(rho.cols()));
  }
}

DensityMatrix reduced_density_matrix(ConstStateView state, std::span<const int> keep) {
  check_qubit_list(keep, state.n_qubits, "kept qubits");
  if (keep.size() > 15) throw std::invalid_argument("at most 15 kept qubits are supported");
  const auto kept = offsets_of(keep);
  const auto rest_qubits = complement(keep, state.n_qubits);
  const auto rest = offsets_of(rest_qubits);
  // Row a selects the kept bits and column e the rest, so amplitude [kept[a] | rest[e]] lands at
  // M(a, e); M M† then sums over e, giving rho(a, b) = sum_e psi(a, e) conj(psi(b, e)).
  DensityMatrix m(static_cast<Eigen::Index>(kept.size()), static_cast<Eigen::Index>(rest.size()));
  // Rows are shared out in chunks with the state size as the work estimate; each row is written by
  // only one chunk, so chunks share no output.
  parallel_for(kept.size(), state.size(), [&](Index begin, Index end) {
    for (Index a = begin; a < end; ++a) {
      for (std::size_t e = 0; e < rest.size(); ++e) {
        m(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(e)) =
            state.data[kept[a] | rest[e]];
      }
    }
  });
  return m * m.adjoint();
}

DensityMatrix partial_trace(const DensityRef& rho, int n_qubits, std::span<const int> keep) {
  check_density_matrix(rho, n_qubits);
  check_qubit_list(keep, n_qubits, "kept qubits");
  const auto kept = offsets_of(keep);
  const auto rest = offsets_of(complement(keep, n_qubits));
  const auto dim = static_cast<Eigen::Index>(kept.size());
  DensityMatrix out = DensityMatrix::Zero(dim, dim);
  for (Eigen::Index a = 0; a < dim; ++a) {
    for (Eigen::Index b = 0; b < dim; ++b) {
      Complex sum{};
      for (Index e : rest) {
        // Kept and rest bits are disjoint, so | acts as addition; out(a, b) sums rho over the
        // diagonal of the traced-out qubits.
        sum += rho(static_cast<Eigen::Index>(kept[static_cast<std::size_t>(a)] | e),
                   static_cast<Eigen::Index>(kept[static_cast<std::size_t>(b)] | e));
      }
      out(a, b) = sum;
    }
  }
  return out;
}

DensityMatrix partial_transpose(const DensityRef& rho, int n_qubits, std::span<const int> qubits) {
  check_density_matrix(rho, n_qubits);
  check_qubit_list(qubits, n_qubits, "transposed qubits");
  Index mask = 0;
  for (int q : qubits) mask |= Index{1} << q;
  const auto dim = rho.rows();
  DensityMatrix out(dim, dim);
  for (Eigen::Index i = 0; i < dim; ++i) {
    for (Eigen::Index j = 0; j < dim; ++j) {
      const auto ui = static_cast<Index>(i), uj = static_cast<Index>(j);
      // Swaps the masked bits between row and column: with qubit 0 transposed, i = 1 and j = 0
      // give si = 0 and sj = 1, so out(1, 0) = rho(0, 1).
      const Index si = (ui & ~mask) | (uj & mask);
      const Index sj = (uj & ~mask) | (ui & mask);
      out(i, j) = rho(static_cast<Eigen::Index>(si), static_cast<Eigen::Index>(sj));
    }
  }
  return out;
}

}  // namespace orvessa::quantum_info
