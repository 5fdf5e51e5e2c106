// orvessa._native: one extension, one submodule per engine area.
#include <nanobind/nanobind.h>

#include "bindings.hpp"

namespace nb = nanobind;

NB_MODULE(_native, m) {
  m.doc() = "orvessa C++ engine";
  orvessa::bindings::bind_simulation(
      m.def_submodule("simulation", "state simulation and sampling"));
}
