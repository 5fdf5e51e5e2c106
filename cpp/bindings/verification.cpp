// Comparisons of unitaries for circuit verification.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <span>
#include <stdexcept>
#include <string>

#include "arrays.hpp"
#include "bindings.hpp"
#include "orvessa/verification/unitary_distance.hpp"

namespace orvessa::bindings {
namespace {

// Formats a shape as "(rows, cols)" for the error message below.
std::string shape_text(const ComplexMatrix& m) {
  return "(" + std::to_string(m.shape(0)) + ", " + std::to_string(m.shape(1)) + ")";
}

}  // namespace

void bind_verification(nb::module_ m) {
  m.def(
      "phase_aligned_distance",
      [](ComplexMatrix u1, ComplexMatrix u2) {
        // Both matrices must be square and share one size, because the distance reads each one as
        // dim * dim contiguous entries.
        if (u1.shape(0) != u1.shape(1) || u1.shape(0) != u2.shape(0) ||
            u1.shape(1) != u2.shape(1)) {
          throw std::invalid_argument("unitaries of shapes " + shape_text(u1) + " and " +
                                      shape_text(u2) + " are not square matrices of one size");
        }
        const std::size_t dim = u1.shape(0);
        // The spans view the arrays' own buffers in row-major order, so no data is copied.
        const std::span<const Complex> a(u1.data(), dim * dim), b(u2.data(), dim * dim);
        // The guard lives until the return, so the distance is computed without the GIL. It is
        // taken back before the array parameters are released.
        nb::gil_scoped_release release;
        return verification::phase_aligned_distance(a, b, dim);
      },
      nb::arg("u1"), nb::arg("u2"),
      "||U1 - e^{i phi} U2||_F / sqrt(d), e^{i phi} the phase of tr(U2^dagger U1); C-contiguous "
      "complex128 matrices (a transposed pair gives the same value).");
}

}  // namespace orvessa::bindings
