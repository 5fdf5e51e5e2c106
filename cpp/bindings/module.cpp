// orvessa._native: one extension, one submodule per engine area, one bind call per binding file.
#include <nanobind/nanobind.h>

#include "bindings.hpp"

namespace nb = nanobind;

// NB_MODULE defines the import entry point of _native. Each def_submodule creates a submodule
// first, and the bind calls that follow register their functions on that submodule object.
NB_MODULE(_native, m) {
  m.doc() = "orvessa C++ engine";
  // The simulation submodule takes functions from five binding files, so their Python names all
  // share one namespace.
  auto simulation = m.def_submodule("simulation", "state simulation and sampling");
  orvessa::bindings::bind_circuits(simulation);
  orvessa::bindings::bind_measurements(simulation);
  orvessa::bindings::bind_mock_sampler(simulation);
  orvessa::bindings::bind_adjoint(simulation);
  orvessa::bindings::bind_circuit_states(simulation);
  auto quantum_info = m.def_submodule("quantum_info", "reduced states and entanglement figures");
  orvessa::bindings::bind_quantum_info(quantum_info);
  auto compile = m.def_submodule("compile", "placement, SWAP routing, shortest paths and depth");
  orvessa::bindings::bind_compile(compile);
  auto mitigation = m.def_submodule("mitigation", "readout counts and quasi-probability draws");
  orvessa::bindings::bind_mitigation(mitigation);
  // The passes submodule also receives the gate-record and gate-JSON bindings. Those functions sit
  // beside the optimization passes rather than in a submodule of their own.
  auto passes = m.def_submodule("passes", "circuit optimization passes and parallel layers");
  orvessa::bindings::bind_passes(passes);
  orvessa::bindings::bind_gate_records(passes);
  orvessa::bindings::bind_gate_json(passes);
  auto operators = m.def_submodule("operators", "dense matrices of Pauli-product sums");
  orvessa::bindings::bind_operators(operators);
  // Every submodule is created before its own bind call and receives that call's functions.
  auto tomography =
      m.def_submodule("tomography", "Pauli-basis transforms and state reconstruction");
  orvessa::bindings::bind_tomography(tomography);
  auto verification = m.def_submodule("verification", "comparisons of unitaries");
  orvessa::bindings::bind_verification(verification);
  auto runtime = m.def_submodule("runtime", "expectation values of measured counts");
  orvessa::bindings::bind_runtime(runtime);
}
