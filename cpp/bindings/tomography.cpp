// Tomography: Pauli-basis transforms of matrices and state reconstruction from basis data.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/tuple.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "arrays.hpp"
#include "bindings.hpp"
#include "orvessa/common/parallel.hpp"
#include "orvessa/tomography/pauli_basis.hpp"
#include "orvessa/tomography/state_reconstruction.hpp"

namespace orvessa::bindings {
namespace {

using AnyComplex = nb::ndarray<const Complex, nb::c_contig, nb::device::cpu>;
using Letters = In<std::uint8_t, nb::ndim<2>>;

// Moves the density matrix onto the heap and hands it to a capsule, so the returned rows x cols
// array reads the matrix's own storage without a copy. The capsule's deleter frees the matrix once
// Python drops the last array that refers to it.
Out<Complex> export_matrix(quantum_info::DensityMatrix&& m) {
  auto* owned = new quantum_info::DensityMatrix(std::move(m));
  nb::capsule owner(owned,
                    [](void* p) noexcept { delete static_cast<quantum_info::DensityMatrix*>(p); });
  const std::size_t shape[2] = {static_cast<std::size_t>(owned->rows()),
                                static_cast<std::size_t>(owned->cols())};
  return Out<Complex>(owned->data(), 2, shape, owner);
}

// Checks the shapes before reconstruction reads the buffers. For example, 3 bases of 2 qubits need
// letters of shape (3, 2) and 3 rows of probabilities. The result holds pointers into the caller's
// arrays, so those arrays must stay alive while it is used.
tomography::BasisData basis_data(int n_qubits, const Letters& letters, const RealMatrix& probs) {
  if (letters.shape(0) != probs.shape(0) ||
      letters.shape(1) != static_cast<std::size_t>(n_qubits < 0 ? 0 : n_qubits)) {
    throw std::invalid_argument("letters of shape (" + std::to_string(letters.shape(0)) + ", " +
                                std::to_string(letters.shape(1)) + ") do not match " +
                                std::to_string(probs.shape(0)) + " bases of " +
                                std::to_string(n_qubits) + " qubits");
  }
  // Each buffer is passed as its data pointer and its total element count (rows times columns), so
  // the row layout follows the C-contiguous arrays.
  return {n_qubits,
          {letters.data(), letters.shape(0) * letters.shape(1)},
          {probs.data(), probs.shape(0) * probs.shape(1)}};
}

}  // namespace

void bind_tomography(nb::module_ m) {
  m.attr("MAX_PAULI_QUBITS") = tomography::kMaxPauliQubits;

  m.def(
      "pauli_coefficients",
      [](AnyComplex matrices) {
        if (matrices.ndim() != 2 && matrices.ndim() != 3) {
          throw std::invalid_argument("expected one matrix or a 3-D batch of matrices");
        }
        const bool batch = matrices.ndim() == 3;
        // A single 2-D matrix is treated as a batch of one, so one loop serves both input forms.
        const std::size_t count = batch ? matrices.shape(0) : 1;
        const std::size_t rows = matrices.shape(batch ? 1 : 0);
        if (matrices.shape(batch ? 2 : 1) != rows) {
          throw std::invalid_argument("matrices must be square");
        }
        // The side length must pass qubits_of_length before any transform is built.
        const tomography::PauliTransform paulis(qubits_of_length(rows, "matrix side"));
        // A side-by-side matrix has rows * rows entries and the same number of Pauli coefficients,
        // for example 16 for a 4 x 4 matrix. Matrix i therefore starts at i * n_paulis in both the
        // input and the output.
        const std::size_t n_paulis = rows * rows;
        std::vector<Complex> out(count * n_paulis);
        {
          // The GIL is released only around the loop, which touches the NumPy buffer and the local
          // vector but no Python objects.
          nb::gil_scoped_release release;
          parallel_for_each(count, n_paulis, [&](Index i) {
            paulis.coefficients(matrices.data() + i * n_paulis, out.data() + i * n_paulis);
          });
        }
        // A single matrix returns a flat vector of coefficients, and a batch returns one row per
        // matrix.
        return batch ? from_vector(std::move(out), {count, n_paulis})
                     : from_vector(std::move(out), {n_paulis});
      },
      nb::arg("matrices"),
      "tr(P_i A) for every Pauli string P_i (base-4 digit q = letter on qubit q: I, X, Y, Z), "
      "for one 2^n x 2^n matrix or a batch.");

  m.def(
      "pauli_expansion",
      [](AnyComplex coefficients) {
        if (coefficients.ndim() != 1 && coefficients.ndim() != 2) {
          throw std::invalid_argument("expected one coefficient vector or a 2-D batch");
        }
        const bool batch = coefficients.ndim() == 2;
        const std::size_t count = batch ? coefficients.shape(0) : 1;
        const std::size_t n_paulis = coefficients.shape(batch ? 1 : 0);
        // The length must be a power of four. An odd result from qubits_of_length is rejected
        // here, and the transform is built for half of it: 16 entries gives 2 qubits, while 8
        // entries is refused.
        const int twice_n = qubits_of_length(n_paulis, "coefficient vector");
        if (twice_n % 2 != 0) {
          throw std::invalid_argument("coefficient vector of " + std::to_string(n_paulis) +
                                      " entries is not a power of four");
        }
        const tomography::PauliTransform paulis(twice_n / 2);
        const std::size_t rows = paulis.dim();
        std::vector<Complex> out(count * n_paulis);
        {
          nb::gil_scoped_release release;
          parallel_for_each(count, n_paulis, [&](Index i) {
            paulis.expansion(coefficients.data() + i * n_paulis, out.data() + i * n_paulis);
          });
        }
        // The expansion writes rows * rows entries, the same count as the coefficients, so the
        // output buffer is reshaped in place without resizing.
        return batch ? from_vector(std::move(out), {count, rows, rows})
                     : from_vector(std::move(out), {rows, rows});
      },
      nb::arg("coefficients"),
      "sum_i coefficients[i] P_i as a 2^n x 2^n matrix (or a batch), in the order of "
      "pauli_coefficients.");

  m.def(
      "linear_inversion",
      [](int n_qubits, Letters letters, RealMatrix probabilities) {
        // Shapes are checked while the GIL is still held, so a mismatch raises before any work
        // runs without it.
        const auto data = basis_data(n_qubits, letters, probabilities);
        quantum_info::DensityMatrix rho;
        {
          nb::gil_scoped_release release;
          rho = tomography::linear_inversion(data);
        }
        // Ownership of the reconstructed matrix passes to the returned NumPy array.
        return export_matrix(std::move(rho));
      },
      nb::arg("n_qubits"), nb::arg("letters"), nb::arg("probabilities"),
      "2^-n sum_P <P> P from basis frequencies (letters 1 X, 2 Y, 3 Z; outcome bit q = qubit q).");

  m.def(
      "maximum_likelihood",
      [](int n_qubits, Letters letters, RealMatrix probabilities, int max_steps, double tolerance) {
        const auto data = basis_data(n_qubits, letters, probabilities);
        tomography::MleResult result;
        {
          nb::gil_scoped_release release;
          // The step count and the last change are returned next to rho.
          result = tomography::maximum_likelihood(data, max_steps, tolerance);
        }
        return std::make_tuple(export_matrix(std::move(result.rho)), result.steps,
                               result.last_change);
      },
      nb::arg("n_qubits"), nb::arg("letters"), nb::arg("probabilities"), nb::arg("max_steps"),
      nb::arg("tolerance"),
      "R rho R iterations from I / 2^n: (rho, steps, last Frobenius change).");
}

}  // namespace orvessa::bindings
