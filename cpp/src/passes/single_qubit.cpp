#include "orvessa/passes/single_qubit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>

namespace orvessa::passes {
namespace {

using orvessa::Complex;
using simulation::OpCode;

constexpr double kPi = std::numbers::pi;

// Wraps an angle into (-pi, pi] (a full turn only changes a rotation's global phase).
double wrap(double angle) {
  angle = std::remainder(angle, 2 * kPi);
  return angle <= -kPi ? angle + 2 * kPi : angle;
}

// Wraps a GPI phase into (-pi/2, pi/2] (GPI(phi + pi) = -GPI(phi)).
double wrap_half(double phi) {
  phi = std::remainder(phi, kPi);
  return phi <= -kPi / 2 ? phi + kPi : phi;
}

}  // namespace

std::optional<Matrix2> single_qubit_matrix(std::int32_t kind, double value, bool value_absent) {
  switch (static_cast<GateKind>(kind)) {
    case GateKind::kH:
      return simulation::single_qubit_matrix(OpCode::kH, 0.0);
    case GateKind::kX:
    case GateKind::kCCX:
      return simulation::single_qubit_matrix(OpCode::kX, 0.0);
    case GateKind::kY:
      return simulation::single_qubit_matrix(OpCode::kY, 0.0);
    case GateKind::kZ:
      return simulation::single_qubit_matrix(OpCode::kZ, 0.0);
    case GateKind::kS:
      return simulation::single_qubit_matrix(OpCode::kS, 0.0);
    case GateKind::kT:
      return simulation::single_qubit_matrix(OpCode::kT, 0.0);
    case GateKind::kRX:
      return simulation::single_qubit_matrix(OpCode::kRX, value_absent ? 0.0 : value);
    case GateKind::kRY:
      return simulation::single_qubit_matrix(OpCode::kRY, value_absent ? 0.0 : value);
    case GateKind::kRZ:
      return simulation::single_qubit_matrix(OpCode::kRZ, value_absent ? 0.0 : value);
    case GateKind::kGPI:
      return simulation::single_qubit_matrix(OpCode::kGPI, value_absent ? 0.0 : value);
    case GateKind::kGPI2:
      return simulation::single_qubit_matrix(OpCode::kGPI2, value_absent ? 0.0 : value);
    default:
      return std::nullopt;
  }
}

bool equal_up_to_phase(const Matrix2& a, const Matrix2& b, double tolerance) {
  std::size_t pivot = 0;
  for (std::size_t k = 1; k < 4; ++k) {
    if (std::abs(b[k]) > std::abs(b[pivot])) pivot = k;
  }
  if (std::abs(b[pivot]) == 0.0) return false;
  const Complex phase = a[pivot] / b[pivot];
  if (!(std::abs(std::abs(phase) - 1.0) <= tolerance)) return false;
  for (std::size_t k = 0; k < 4; ++k) {
    if (!(std::abs(a[k] - phase * b[k]) <= tolerance)) return false;
  }
  return true;
}

bool is_identity_up_to_phase(const Matrix2& m, double tolerance) {
  return equal_up_to_phase(m, Matrix2{1.0, 0.0, 0.0, 1.0}, tolerance);
}

std::optional<LibraryGate> recognize_library_gate(const Matrix2& m, double tolerance) {
  for (GateKind kind :
       {GateKind::kH, GateKind::kX, GateKind::kY, GateKind::kZ, GateKind::kS, GateKind::kT}) {
    if (equal_up_to_phase(m, *single_qubit_matrix(static_cast<std::int32_t>(kind), 0.0, true),
                          tolerance)) {
      return LibraryGate{kind, false, 0.0};
    }
  }
  // Each family's parameter is read off the matrix, and the candidate is then checked whole, so
  // a reading that does not fit simply fails the comparison. Removing the global phase first:
  // v = m / sqrt(det m) lies in SU(2), v = [[a, -conj(b)], [b, conj(a)]], up to its sign.
  const Complex det = m[0] * m[3] - m[1] * m[2];
  if (std::abs(det) == 0.0) return std::nullopt;
  const Complex root = std::sqrt(det);
  const Complex a = m[0] / root;
  const Complex b = m[2] / root;
  const std::array<LibraryGate, 3> rotations = {
      LibraryGate{GateKind::kRZ, true, wrap(-2.0 * std::arg(a))},
      LibraryGate{GateKind::kRX, true, wrap(2.0 * std::atan2(-b.imag(), a.real()))},
      LibraryGate{GateKind::kRY, true, wrap(2.0 * std::atan2(b.real(), a.real()))},
  };
  for (const LibraryGate& gate : rotations) {
    const auto candidate =
        single_qubit_matrix(static_cast<std::int32_t>(gate.kind), gate.value, false);
    if (equal_up_to_phase(m, *candidate, tolerance)) return gate;
  }
  // GPI(phi) has m10 / m01 = e^{2 i phi}; GPI2(phi) has m10 / m00 = -i e^{i phi}.
  const LibraryGate gpi{GateKind::kGPI, true, wrap_half(std::arg(m[2] * std::conj(m[1])) / 2.0)};
  if (equal_up_to_phase(m,
                        *single_qubit_matrix(static_cast<std::int32_t>(gpi.kind), gpi.value, false),
                        tolerance)) {
    return gpi;
  }
  const LibraryGate gpi2{GateKind::kGPI2, true, wrap(std::arg(m[2] * std::conj(m[0])) + kPi / 2.0)};
  if (equal_up_to_phase(
          m, *single_qubit_matrix(static_cast<std::int32_t>(gpi2.kind), gpi2.value, false),
          tolerance)) {
    return gpi2;
  }
  return std::nullopt;
}

}  // namespace orvessa::passes
