#pragma once
#include <nanobind/nanobind.h>

namespace orvessa::bindings {

void bind_simulation(nanobind::module_ m);

}  // namespace orvessa::bindings
