// Operators: dense matrices of weighted Pauli-product sums.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <vector>

#include "arrays.hpp"
#include "bindings.hpp"
#include "orvessa/operators/pauli_sum_matrix.hpp"

namespace orvessa::bindings {

void bind_operators(nb::module_ m) {
  // The engine's qubit limit is published as a module attribute, so callers can compare n_qubits
  // with it before asking for a matrix.
  m.attr("MAX_MATRIX_QUBITS") = operators::kMaxMatrixQubits;
  m.def(
      "pauli_sum_matrix",
      [](int n_qubits, In<std::int64_t, nb::ndim<1>> term_offsets, In<int, nb::ndim<1>> bits,
         In<std::uint8_t, nb::ndim<1>> letters, ComplexVector coefficients) {
        std::vector<Complex> matrix;
        {
          nb::gil_scoped_release release;
          // All five inputs reach the engine as spans built from each array's data pointer and
          // first-axis length. term_offsets splits bits and letters into terms as the docstring
          // describes.
          matrix = operators::pauli_sum_matrix(
              n_qubits, {term_offsets.data(), term_offsets.shape(0)}, {bits.data(), bits.shape(0)},
              {letters.data(), letters.shape(0)}, {coefficients.data(), coefficients.shape(0)});
        }
        // The side of the matrix is 2^n_qubits, so n_qubits = 3 gives dim 8 and an 8 × 8 result.
        // The engine's flat vector is reshaped to that shape without a copy.
        const auto dim = std::size_t{1} << n_qubits;
        return from_vector(std::move(matrix), {dim, dim});
      },
      nb::arg("n_qubits"), nb::arg("term_offsets"), nb::arg("bits"), nb::arg("letters"),
      nb::arg("coefficients"),
      "sum_t coefficients[t] * (factors of term t multiplied left to right); factor f is letter "
      "code letters[f] (0 I, 1 X, 2 Y, 3 Z) on bit bits[f] of the matrix index.");
}

}  // namespace orvessa::bindings
