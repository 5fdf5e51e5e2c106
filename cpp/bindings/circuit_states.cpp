// States of many fixed-angle circuits in one call, and the overlap of two states.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/complex.h>

#include <optional>
#include <vector>

#include "arrays.hpp"
#include "bindings.hpp"
#include "orvessa/simulation/circuit_states.hpp"

namespace orvessa::bindings {

// Binds two engine calls. circuit_states borrows pointers to the Circuit objects the Python list
// holds, builds all their states with the GIL released and hands the buffer to NumPy as one row
// per circuit. inner_product views both arrays as states, rejecting lengths that are not powers of
// two, then computes <a|b> without the GIL.
void bind_circuit_states(nb::module_ m) {
  m.def(
      "circuit_states",
      [](nb::list circuits) {
        std::vector<const simulation::Circuit*> pointers;
        pointers.reserve(circuits.size());
        for (nb::handle item : circuits) {
          // nb::cast raises if an item is not a Circuit; the list keeps each pointed-to object
          // alive for the call.
          pointers.push_back(&nb::cast<const simulation::Circuit&>(item));
        }
        std::optional<simulation::StateVector> states;
        {
          nb::gil_scoped_release release;
          states.emplace(simulation::circuit_states(pointers));
        }
        const std::size_t rows = pointers.size(), size = states->size();
        return from_states(std::move(*states), {rows, size});
      },
      nb::arg("circuits"),
      "States of a list of fixed-angle circuits of one width, shape (circuits, 2^n).");

  m.def(
      "inner_product",
      [](ComplexVector a, ComplexVector b) {
        const auto left = view_of(a), right = view_of(b);
        nb::gil_scoped_release release;
        return simulation::inner_product(left, right);
      },
      nb::arg("a"), nb::arg("b"), "<a|b> of two states of one width.");
}

}  // namespace orvessa::bindings
