#pragma once
#include <nanobind/nanobind.h>

namespace orvessa::bindings {

void bind_simulation(nanobind::module_ m);
void bind_quantum_info(nanobind::module_ m);

// Parts of the simulation submodule.
void bind_circuits(nanobind::module_ m);
void bind_measurements(nanobind::module_ m);

}  // namespace orvessa::bindings
