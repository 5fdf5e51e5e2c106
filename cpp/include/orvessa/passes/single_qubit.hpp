#pragma once
// Single-qubit products for gate fusion: the matrix of each one-target kind, and recognition of a
// product that equals, up to a global phase, the identity or one library gate of the circuit model.
//
// Matrices follow the circuit model's conventions, which are the engine's (orvessa/simulation/
// gate_matrices.hpp): RX/RY/RZ(angle) = exp(-i angle P / 2), GPI(phi), GPI2(phi) with Cirq's
// X**0.5, a CCX with a single target is a plain X. A rotation without an angle does nothing.

#include <optional>

#include "orvessa/passes/gate_table.hpp"
#include "orvessa/simulation/gate_matrices.hpp"

namespace orvessa::passes {

using simulation::Matrix2;

// Entry-wise tolerance of the comparisons up to a global phase.
inline constexpr double kPhaseTolerance = 1e-10;

// The matrix of a one-target gate of `kind` with its angle or phi `value`; std::nullopt for a kind
// without a single-qubit matrix (two-qubit kinds, CSWAP, unknown kinds).
std::optional<Matrix2> single_qubit_matrix(std::int32_t kind, double value, bool value_absent);

// Whether a equals e^{i alpha} b for some alpha, entry by entry within `tolerance`.
bool equal_up_to_phase(const Matrix2& a, const Matrix2& b, double tolerance = kPhaseTolerance);

bool is_identity_up_to_phase(const Matrix2& m, double tolerance = kPhaseTolerance);

struct LibraryGate {
  GateKind kind;
  bool has_value;  // RX, RY, RZ carry an angle, GPI and GPI2 a phi
  double value;
};

// The first library gate equal to `m` up to a global phase, tried in the order H, X, Y, Z, S, T,
// RZ, RX, RY, GPI, GPI2; angles in (-pi, pi], phis in (-pi/2, pi/2] for GPI and (-pi, pi] for GPI2.
std::optional<LibraryGate> recognize_library_gate(const Matrix2& m,
                                                  double tolerance = kPhaseTolerance);

}  // namespace orvessa::passes
