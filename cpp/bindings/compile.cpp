// Compilation onto device couplings: placement, SWAP routing, shortest paths and depth.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <exception>
#include <tuple>
#include <vector>

#include "arrays.hpp"
#include "bindings.hpp"
#include "orvessa/compile/coupling.hpp"
#include "orvessa/compile/depth.hpp"
#include "orvessa/compile/gate_table.hpp"
#include "orvessa/compile/placement.hpp"
#include "orvessa/compile/routing.hpp"

namespace orvessa::bindings {
namespace {

using compile::Qubit;
using IntVector = In<std::int64_t, nb::ndim<1>>;
using RoutingResult =
    std::tuple<Out<std::int64_t>, Out<std::int64_t>, Out<std::int64_t>, std::int64_t>;

// Binds placement, routing and depth helpers. Gate lists arrive as offset arrays and flat index
// arrays, which table_of turns into a GateTable built from four spans made by span_of. Routing can
// use a CouplingGraph built from adjacency arrays and queried in C++ with the GIL released. It can
// also use TopologyCoupling, which forwards each coupling and path query to a Python topology
// object and so needs the GIL throughout. export_routing moves a Routing's vectors into NumPy
// arrays, and an exception translator turns an unplaced logical qubit into KeyError.
std::span<const std::int64_t> span_of(const IntVector& a) { return {a.data(), a.shape(0)}; }

compile::GateTable table_of(const IntVector& target_offsets, const IntVector& targets,
                            const IntVector& control_offsets, const IntVector& controls) {
  return {span_of(target_offsets), span_of(targets), span_of(control_offsets), span_of(controls)};
}

// A device reached through its Python object's is_connected and shortest_path, for devices whose
// answers the engine cannot know (overridden queries, unusual nodes). Needs the GIL.
class TopologyCoupling final : public compile::Coupling {
 public:
  // Both bound methods are looked up once, here, so a missing attribute raises before routing
  // starts.
  explicit TopologyCoupling(nb::handle topology)
      : is_connected_(topology.attr("is_connected")),
        shortest_path_(topology.attr("shortest_path")) {}

  bool coupled(Qubit a, Qubit b) override {
    const nb::object answer = is_connected_(a, b);
    // Python truthiness decides, so any returned object is accepted; -1 means its __bool__ raised,
    // and that error is rethrown.
    const int truth = PyObject_IsTrue(answer.ptr());
    if (truth < 0) throw nb::python_error();
    return truth != 0;
  }

  std::vector<Qubit> path(Qubit a, Qubit b) override {
    const nb::object found = shortest_path_(a, b);
    std::vector<Qubit> path;
    for (nb::handle item : found) {
      // Each item goes through __index__, so Python and NumPy integers pass while floats raise
      // TypeError.
      const nb::object index = nb::steal(PyNumber_Index(item.ptr()));
      if (!index.is_valid()) throw nb::python_error();
      const long long value = PyLong_AsLongLong(index.ptr());
      // -1 is also a valid value, so only a pending error marks a failed conversion, such as an
      // OverflowError past the long long range.
      if (value == -1 && PyErr_Occurred()) throw nb::python_error();
      path.push_back(value);
    }
    return path;
  }

 private:
  nb::object is_connected_;
  nb::object shortest_path_;
};

RoutingResult export_routing(compile::Routing&& r) {
  // Sizes are read before the vectors are moved into NumPy arrays, after which they could no
  // longer be relied on.
  const std::size_t n_gates = r.sources.size(), n_qubits = r.qubits.size(),
                    n_keys = r.final_physical.size();
  return {from_vector(std::move(r.sources), {n_gates}),
          from_vector(std::move(r.qubits), {n_qubits}),
          from_vector(std::move(r.final_physical), {n_keys}), r.swap_count};
}

}  // namespace

void bind_compile(nb::module_ m) {
  // A logical qubit without a place is a missing key of the caller's mapping.
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      // Only UnplacedQubitError is handled; any other exception leaves this function and passes on
      // to the next translator.
      std::rethrow_exception(p);
    } catch (const compile::UnplacedQubitError& e) {
      // Raising KeyError with the logical qubit as its argument matches what a lookup of a missing
      // key in a Python dict raises.
      const nb::object key = nb::int_(e.logical());
      PyErr_SetObject(PyExc_KeyError, key.ptr());
    }
  });

  nb::class_<compile::CouplingGraph>(m, "CouplingGraph",
                                     "Device qubits 0..n-1: adjacency lists in the graph's "
                                     "neighbour order and the coupled ordered pairs.")
      .def(
          "__init__",
          [](compile::CouplingGraph* self, std::int64_t n_qubits, IntVector neighbor_offsets,
             IntVector neighbors, IntVector pairs) {
            // nanobind hands __init__ uninitialised storage, so the graph is built in place with
            // placement new.
            new (self) compile::CouplingGraph(n_qubits, span_of(neighbor_offsets),
                                              span_of(neighbors), span_of(pairs));
          },
          nb::arg("n_qubits"), nb::arg("neighbor_offsets"), nb::arg("neighbors"), nb::arg("pairs"))
      .def_prop_ro("n_qubits", &compile::CouplingGraph::n_qubits)
      .def("is_coupled", &compile::CouplingGraph::is_coupled, nb::arg("a"), nb::arg("b"))
      .def(
          "shortest_path",
          [](const compile::CouplingGraph& g, Qubit a, Qubit b) {
            // The search runs on the C++ graph alone, so the GIL is released around it; the path
            // vector becomes a Python list after it is retaken.
            nb::gil_scoped_release release;
            return g.shortest_path(a, b);
          },
          nb::arg("a"), nb::arg("b"),
          "The shortest path NetworkX's unweighted shortest_path picks, both ends included.");

  m.def(
      "top_interaction",
      [](IntVector target_offsets, IntVector targets, IntVector control_offsets,
         IntVector controls) {
        const auto gates = table_of(target_offsets, targets, control_offsets, controls);
        nb::gil_scoped_release release;
        return compile::top_interaction(gates);
      },
      nb::arg("target_offsets"), nb::arg("targets"), nb::arg("control_offsets"),
      nb::arg("controls"),
      "(low, high): the logical pair most gates couple, the earliest of equal counts; or None.");

  m.def(
      "fill_placement",
      [](std::int64_t n_logical, std::int64_t n_physical, IntVector placed, IntVector used) {
        std::vector<std::pair<Qubit, Qubit>> entries;
        {
          nb::gil_scoped_release release;
          entries = compile::fill_placement(n_logical, n_physical, span_of(placed), span_of(used));
        }
        std::vector<std::int64_t> logical, physical;
        logical.reserve(entries.size());
        physical.reserve(entries.size());
        // Pairs are split into two parallel arrays: entries (2, 5) and (3, 6) give logical [2, 3]
        // and physical [5, 6].
        for (const auto& [l, p] : entries) {
          logical.push_back(l);
          physical.push_back(p);
        }
        const std::size_t n = entries.size();
        return std::make_pair(from_vector(std::move(logical), {n}),
                              from_vector(std::move(physical), {n}));
      },
      nb::arg("n_logical"), nb::arg("n_physical"), nb::arg("placed"), nb::arg("used"),
      "(logical, physical) for the unplaced logical qubits, each on the lowest free qubit.");

  m.def(
      "route",
      [](IntVector target_offsets, IntVector targets, IntVector control_offsets, IntVector controls,
         IntVector logical, IntVector physical, compile::CouplingGraph& graph) {
        const auto gates = table_of(target_offsets, targets, control_offsets, controls);
        compile::Routing routing;
        {
          nb::gil_scoped_release release;
          routing = compile::route(gates, span_of(logical), span_of(physical), graph);
        }
        return export_routing(std::move(routing));
      },
      nb::arg("target_offsets"), nb::arg("targets"), nb::arg("control_offsets"),
      nb::arg("controls"), nb::arg("logical"), nb::arg("physical"), nb::arg("graph"),
      "(sources, qubits, final physical per key, SWAP count); a source of -1 is an inserted SWAP.");

  m.def(
      "route_on",
      [](IntVector target_offsets, IntVector targets, IntVector control_offsets, IntVector controls,
         IntVector logical, IntVector physical, nb::handle topology) {
        const auto gates = table_of(target_offsets, targets, control_offsets, controls);
        // No GIL release here, because every coupled or path query calls back into Python.
        TopologyCoupling coupling(topology);
        return export_routing(compile::route(gates, span_of(logical), span_of(physical), coupling));
      },
      nb::arg("target_offsets"), nb::arg("targets"), nb::arg("control_offsets"),
      nb::arg("controls"), nb::arg("logical"), nb::arg("physical"), nb::arg("topology"),
      "As route, asking the topology object's is_connected and shortest_path.");

  m.def(
      "circuit_depth",
      [](IntVector target_offsets, IntVector targets, std::int64_t n_qubits) {
        // Every gate gets zero controls: all control offsets are 0 and the control array is empty,
        // so depth follows targets only.
        const std::vector<std::int64_t> no_controls(target_offsets.shape(0), 0);
        const compile::GateTable gates(span_of(target_offsets), span_of(targets), no_controls, {});
        nb::gil_scoped_release release;
        return compile::circuit_depth(gates, n_qubits);
      },
      nb::arg("target_offsets"), nb::arg("targets"), nb::arg("n_qubits"),
      "Layers of the gates, each one layer after the latest gate on its targets.");
}

}  // namespace orvessa::bindings
