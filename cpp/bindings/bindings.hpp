#pragma once
// One bind function per binding file; module.cpp calls each once.
#include <nanobind/nanobind.h>

namespace orvessa::bindings {

// Submodule "simulation".
void bind_circuits(nanobind::module_ m);
void bind_measurements(nanobind::module_ m);
void bind_mock_sampler(nanobind::module_ m);
void bind_adjoint(nanobind::module_ m);
void bind_circuit_states(nanobind::module_ m);

// Submodule "quantum_info".
void bind_quantum_info(nanobind::module_ m);

// Submodule "compile".
void bind_compile(nanobind::module_ m);

// Submodule "mitigation".
void bind_mitigation(nanobind::module_ m);
// Submodule "passes".
void bind_passes(nanobind::module_ m);
void bind_gate_records(nanobind::module_ m);
void bind_gate_json(nanobind::module_ m);

// Submodule "operators".
void bind_operators(nanobind::module_ m);

// Submodule "tomography".
void bind_tomography(nanobind::module_ m);

// Submodule "verification".
void bind_verification(nanobind::module_ m);

// Submodule "runtime".
void bind_runtime(nanobind::module_ m);

}  // namespace orvessa::bindings
