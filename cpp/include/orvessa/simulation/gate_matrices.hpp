#pragma once
// Matrices of the op kinds, row-major, in the basis of the op's targets: for two-qubit kinds
// index bit 0 is targets[0] and bit 1 is targets[1] (the engine's bit order).

#include <array>

#include "orvessa/common/types.hpp"
#include "orvessa/simulation/circuit.hpp"

namespace orvessa::simulation {

using Matrix2 = std::array<Complex, 4>;
using Matrix4 = std::array<Complex, 16>;

Matrix2 single_qubit_matrix(OpCode code, double angle);
Matrix4 two_qubit_matrix(OpCode code, double angle);

// a * b (a applied after b).
Matrix2 multiply(const Matrix2& a, const Matrix2& b) noexcept;

}  // namespace orvessa::simulation
