/*
 * Builds the row-major unitary matrices of gate kinds. The 2x2 ones are for single-qubit gates,
 * and the rotation and phase kinds among them take an angle. The 4x4 ones are for swap and the
 * angle-parameterized MS gate. A 2x2 matrix product is also provided. Each builder throws
 * std::invalid_argument naming the op when given a kind outside its set.
 */
#include "orvessa/simulation/gate_matrices.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

namespace orvessa::simulation {
namespace {

constexpr Complex kI{0.0, 1.0};

// Unit-modulus complex number e^{i angle}, used for the phase entries below.
Complex phase(double angle) { return std::polar(1.0, angle); }

}  // namespace

Matrix2 single_qubit_matrix(OpCode code, double angle) {
  // Half-angle cosine and sine are computed for every kind but read only by RX and RY.
  const double c = std::cos(angle / 2);
  const double s = std::sin(angle / 2);
  const double r = std::numbers::sqrt2 / 2;
  switch (code) {
    case OpCode::kH:
      return {r, r, r, -r};
    case OpCode::kX:
      return {0.0, 1.0, 1.0, 0.0};
    case OpCode::kY:
      return {0.0, -kI, kI, 0.0};
    case OpCode::kZ:
      return {1.0, 0.0, 0.0, -1.0};
    case OpCode::kS:
      return {1.0, 0.0, 0.0, kI};
    case OpCode::kSdg:
      return {1.0, 0.0, 0.0, -kI};
    case OpCode::kT:
      return {1.0, 0.0, 0.0, phase(std::numbers::pi / 4)};
    case OpCode::kTdg:
      return {1.0, 0.0, 0.0, phase(-std::numbers::pi / 4)};
    case OpCode::kRX:
      return {c, -kI * s, -kI * s, c};
    case OpCode::kRY:
      return {c, -s, s, c};
    case OpCode::kRZ:
      return {phase(-angle / 2), 0.0, 0.0, phase(angle / 2)};
    case OpCode::kPhase:
      return {1.0, 0.0, 0.0, phase(angle)};
    case OpCode::kGPI:
      return {0.0, phase(-angle), phase(angle), 0.0};
    case OpCode::kGPI2: {
      // rz(angle) . X^0.5 . rz(-angle) with X^0.5 = [[1+i, 1-i], [1-i, 1+i]] / 2.
      const Complex a{0.5, 0.5};
      const Complex b{0.5, -0.5};
      return {a, b * phase(-angle), b * phase(angle), a};
    }
    default:
      throw std::invalid_argument("op " + std::string(op_name(code)) +
                                  " is not a single-qubit kind");
  }
}

Matrix4 two_qubit_matrix(OpCode code, double angle) {
  Matrix4 m{};
  switch (code) {
    case OpCode::kSwap:
      // Permutation exchanging basis states 1 and 2, whose two qubit bits differ; states 0 and 3
      // map to themselves.
      m[0 * 4 + 0] = m[1 * 4 + 2] = m[2 * 4 + 1] = m[3 * 4 + 3] = 1.0;
      return m;
    case OpCode::kMS: {
      // (XX)^t with t = angle / pi: e^{i angle/2} (cos(angle/2) I - i sin(angle/2) XX).
      const Complex global = phase(angle / 2);
      const Complex diagonal = global * std::cos(angle / 2);
      const Complex off = global * (-kI * std::sin(angle / 2));
      // Entry k*4+(3-k) is the anti-diagonal. Example: angle 0 gives global 1, diagonal 1 and off
      // 0, so the result is the identity.
      for (int k = 0; k < 4; ++k) {
        m[k * 4 + k] = diagonal;
        m[k * 4 + (3 - k)] = off;
      }
      return m;
    }
    default:
      throw std::invalid_argument("op " + std::string(op_name(code)) + " is not a two-qubit kind");
  }
}

Matrix2 multiply(const Matrix2& a, const Matrix2& b) noexcept {
  // Row-major product a·b, where element [r][c] at r*2+c sums a[r][j]*b[j][c] over j.
  return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2],
          a[2] * b[1] + a[3] * b[3]};
}

}  // namespace orvessa::simulation
