// Adjoint differentiation: Jacobians of Pauli expectations in a circuit's parameter slots and
// vector-Jacobian products, for a table of parameter rows.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "arrays.hpp"
#include "bindings.hpp"
#include "orvessa/simulation/adjoint.hpp"

namespace orvessa::bindings {
namespace {

// Exposes adjoint differentiation to Python. Each function parses the Pauli strings into engine
// terms with parse_terms and views the parameter table as one flat row-major span with table_of.
// It then runs the engine with the GIL released and moves the flat result vectors into new NumPy
// arrays. adjoint_jacobian returns values and Jacobians, while adjoint_vjp first checks the
// cotangent shape and then returns one gradient row per parameter row.
std::vector<simulation::PauliTerm> parse_terms(const std::vector<std::string>& paulis) {
  std::vector<simulation::PauliTerm> terms;
  terms.reserve(paulis.size());
  for (const auto& text : paulis) terms.push_back(simulation::parse_pauli(text));
  return terms;
}

std::span<const double> table_of(const RealMatrix& params) {
  // In requires C-contiguous data, so row r's slots start at r * shape(1); a 3 x 4 table becomes a
  // span of 12 doubles.
  return {params.data(), params.shape(0) * params.shape(1)};
}

}  // namespace

void bind_adjoint(nb::module_ m) {
  m.def(
      "adjoint_jacobian",
      [](const simulation::Circuit& circuit, RealMatrix params,
         const std::vector<std::string>& paulis) {
        const auto terms = parse_terms(paulis);
        const std::size_t rows = params.shape(0), length = params.shape(1);
        simulation::ExpectationJacobian result;
        {
          // The engine runs without the GIL, which is retaken when release leaves this block,
          // before any result becomes a Python object.
          nb::gil_scoped_release release;
          result = simulation::adjoint_jacobian(circuit, table_of(params), rows, length, terms);
        }
        const std::size_t n_terms = terms.size();
        // The flat vectors are read row-major: with 2 rows, 3 terms and 4 slots, values holds 6
        // entries and jacobian 24, entry [r, t, s] at (r * 3 + t) * 4 + s.
        return std::make_pair(from_vector(std::move(result.values), {rows, n_terms}),
                              from_vector(std::move(result.jacobian), {rows, n_terms, length}));
      },
      nb::arg("circuit"), nb::arg("params"), nb::arg("paulis"),
      "(values (rows, terms), jacobian (rows, terms, slots)) of <P> for every Pauli string "
      "(character q acts on qubit q) and every parameter row.");

  m.def(
      "adjoint_vjp",
      [](const simulation::Circuit& circuit, RealMatrix params,
         const std::vector<std::string>& paulis, RealMatrix cotangents) {
        const auto terms = parse_terms(paulis);
        const std::size_t rows = params.shape(0), length = params.shape(1);
        // One cotangent per row and term: 5 rows and 2 Pauli strings need shape (5, 2), and
        // anything else raises before the engine runs.
        if (cotangents.shape(0) != rows || cotangents.shape(1) != terms.size()) {
          throw std::invalid_argument(
              "cotangents of shape (" + std::to_string(cotangents.shape(0)) + ", " +
              std::to_string(cotangents.shape(1)) + ") for " + std::to_string(rows) + " rows and " +
              std::to_string(terms.size()) + " Pauli strings");
        }
        std::vector<double> grads;
        {
          nb::gil_scoped_release release;
          grads = simulation::adjoint_vjp(circuit, table_of(params), rows, length, terms,
                                          table_of(cotangents));
        }
        return from_vector(std::move(grads), {rows, length});
      },
      nb::arg("circuit"), nb::arg("params"), nb::arg("paulis"), nb::arg("cotangents"),
      "Per row, sum_t cotangents[row, t] d<P_t>/d params[row]: shape (rows, slots).");
}

}  // namespace orvessa::bindings
