/*
 * Builds one state per row of a parameter table and computes squared overlaps between two sets of
 * states. `batch_states` checks the table's shape, allocates one contiguous `StateVector` of
 * `n_rows` states, then resets and runs the circuit on each row's slice in parallel.
 * `fidelity_matrix` views two raw row-major buffers of states as matrices and returns every
 * pairwise |⟨a_i|b_j⟩|².
 */
#include "orvessa/simulation/batch.hpp"

#include <Eigen/Dense>
#include <stdexcept>
#include <string>

#include "orvessa/common/parallel.hpp"
#include "orvessa/simulation/block_plan.hpp"
#include "orvessa/simulation/fuser.hpp"
#include "orvessa/simulation/simulator.hpp"

namespace orvessa::simulation {

StateVector batch_states(const Circuit& circuit, std::span<const double> params, Index n_rows,
                         Index row_length) {
  // The table must be exactly `n_rows` by `row_length`; for example, 3 rows of 4 angles need 12
  // entries.
  if (params.size() != n_rows * row_length) {
    throw std::invalid_argument("parameter table of " + std::to_string(params.size()) +
                                " entries is not " + std::to_string(n_rows) + " x " +
                                std::to_string(row_length));
  }
  if (n_rows == 0) throw std::invalid_argument("batch of zero parameter vectors");
  // All rows share `row_length`, and `check_params` compares only the length, so checking the
  // first row covers every row.
  circuit.check_params(params.subspan(0, row_length));
  const int n = circuit.n_qubits();
  const Index size = Index{1} << n;
  StateVector out(n, n_rows);
  // Rows small enough to run side by side also fit in cache whole: no blocking for them.
  const int block_qubits = size < kParallelAmplitudes ? 0 : kDefaultBlockQubits;
  // Row `b` owns amplitudes [b·size, (b+1)·size) of `out`, so the parallel iterations write to
  // disjoint memory.
  parallel_for_each(n_rows, size, [&](Index b) {
    const StateView view{out.data() + b * size, n};
    set_zero_state(view);
    apply_circuit(view, circuit, params.subspan(b * row_length, row_length), {true, block_qubits});
  });
  return out;
}

void fidelity_matrix(const Complex* a, Index n_a, const Complex* b, Index n_b, Index size,
                     double* out) {
  using RowMajor = Eigen::Matrix<Complex, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const Eigen::Map<const RowMajor> left(a, static_cast<Eigen::Index>(n_a),
                                        static_cast<Eigen::Index>(size));
  const Eigen::Map<const RowMajor> right(b, static_cast<Eigen::Index>(n_b),
                                         static_cast<Eigen::Index>(size));
  // Entry (i, j) is Σ_k conj(a_i[k])·b_j[k]; `out` must hold n_a·n_b doubles, row-major.
  const RowMajor overlaps = left.conjugate() * right.transpose();
  Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> result(
      out, static_cast<Eigen::Index>(n_a), static_cast<Eigen::Index>(n_b));
  result = overlaps.cwiseAbs2();
}

}  // namespace orvessa::simulation
