// Reduced states and entanglement figures.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

#include <vector>

#include "arrays.hpp"
#include "bindings.hpp"
#include "orvessa/quantum_info/density_matrix.hpp"
#include "orvessa/quantum_info/measures.hpp"

namespace orvessa::bindings {
namespace {

namespace qi = quantum_info;

// The NumPy buffer is mapped in place as an Eigen Map, with no copy. The map uses DensityMatrix's
// storage order with contiguous strides, so the array's layout has to match that order. Its rows
// and columns come from shape(0) and shape(1).
Eigen::Map<const qi::DensityMatrix> matrix_of(const ComplexMatrix& rho) {
  return {rho.data(), static_cast<Eigen::Index>(rho.shape(0)),
          static_cast<Eigen::Index>(rho.shape(1))};
}

// The matrix is moved to the heap and owned by a capsule, whose deleter frees it once the NumPy
// array that uses its data is collected. The shape is read from the matrix itself, so no data is
// copied.
Out<Complex> export_matrix(qi::DensityMatrix&& m) {
  auto* owned = new qi::DensityMatrix(std::move(m));
  nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<qi::DensityMatrix*>(p); });
  const std::size_t shape[2] = {static_cast<std::size_t>(owned->rows()),
                                static_cast<std::size_t>(owned->cols())};
  return Out<Complex>(owned->data(), 2, shape, owner);
}

}  // namespace

void bind_quantum_info(nb::module_ m) {
  m.def(
      "reduced_density_matrix",
      [](ComplexVector state, const std::vector<int>& keep) {
        // The state view is taken with the GIL held, and only the reduction runs without it.
        const auto view = view_of(state);
        qi::DensityMatrix rho;
        {
          nb::gil_scoped_release release;
          rho = qi::reduced_density_matrix(view, keep);
        }
        // The result is exported after the release block ends, because making the capsule and
        // array needs the GIL.
        return export_matrix(std::move(rho));
      },
      nb::arg("state"), nb::arg("keep"),
      "Density matrix of the kept qubits of a state vector (bit i of its index is keep[i]).");
  m.def(
      "partial_trace",
      [](ComplexMatrix rho, int n_qubits, const std::vector<int>& keep) {
        // partial_trace and the entries below call the engine with the GIL held. Only
        // reduced_density_matrix releases it.
        return export_matrix(qi::partial_trace(matrix_of(rho), n_qubits, keep));
      },
      nb::arg("rho"), nb::arg("n_qubits"), nb::arg("keep"));
  m.def(
      "partial_transpose",
      [](ComplexMatrix rho, int n_qubits, const std::vector<int>& qubits) {
        return export_matrix(qi::partial_transpose(matrix_of(rho), n_qubits, qubits));
      },
      nb::arg("rho"), nb::arg("n_qubits"), nb::arg("qubits"));
  m.def(
      "von_neumann_entropy",
      [](ComplexMatrix rho, double base) { return qi::von_neumann_entropy(matrix_of(rho), base); },
      nb::arg("rho"), nb::arg("base") = 2.0);
  m.def("purity", [](ComplexMatrix rho) { return qi::purity(matrix_of(rho)); }, nb::arg("rho"));
  m.def(
      "fidelity_pure",
      [](ComplexVector psi, ComplexVector phi) {
        // The three fidelity entries all call overloads of state_fidelity. The argument types
        // (vector or matrix) pick the overload, and the Python names keep the three apart.
        return qi::state_fidelity(view_of(psi), view_of(phi));
      },
      nb::arg("psi"), nb::arg("phi"), "|<psi|phi>|^2.");
  m.def(
      "fidelity_pure_mixed",
      [](ComplexVector psi, ComplexMatrix rho) {
        return qi::state_fidelity(view_of(psi), matrix_of(rho));
      },
      nb::arg("psi"), nb::arg("rho"), "<psi|rho|psi>.");
  m.def(
      "fidelity_mixed",
      [](ComplexMatrix rho, ComplexMatrix sigma) {
        return qi::state_fidelity(matrix_of(rho), matrix_of(sigma));
      },
      nb::arg("rho"), nb::arg("sigma"), "(tr sqrt(sqrt(rho) sigma sqrt(rho)))^2.");
  m.def(
      "concurrence", [](ComplexMatrix rho) { return qi::concurrence(matrix_of(rho)); },
      nb::arg("rho"));
  m.def(
      "negativity",
      [](ComplexMatrix rho, int n_qubits, const std::vector<int>& qubits) {
        return qi::negativity(matrix_of(rho), n_qubits, qubits);
      },
      nb::arg("rho"), nb::arg("n_qubits"), nb::arg("qubits"));
}

}  // namespace orvessa::bindings
