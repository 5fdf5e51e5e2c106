// orvessa._native: one extension, one submodule per engine area.
#include <nanobind/nanobind.h>

#include "bindings.hpp"

namespace nb = nanobind;

NB_MODULE(_native, m) {
  m.doc() = "orvessa C++ engine";
  orvessa::bindings::bind_simulation(
      m.def_submodule("simulation", "state simulation and sampling"));
  orvessa::bindings::bind_quantum_info(
      m.def_submodule("quantum_info", "reduced states and entanglement figures"));
}
