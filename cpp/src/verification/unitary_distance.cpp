/*
 * Measures how far apart two square matrices are, ignoring a global phase. It takes the phase of
 * the overlap tr(U2^dagger U1) as the alignment. It then returns the Frobenius norm of u1 - phase
 * u2, divided by sqrt(dim).
 */
#include "orvessa/verification/unitary_distance.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "orvessa/common/parallel.hpp"

namespace orvessa::verification {
namespace {

void check_size(std::span<const Complex> u, std::size_t dim, const char* name) {
  // The remainder test is needed because the quotient alone would accept some wrong sizes. For
  // example, dim = 3 with 10 entries gives 10 / 3 = 3.
  if (u.size() % dim != 0 || u.size() / dim != dim) {
    throw std::invalid_argument(std::string(name) + " holds " + std::to_string(u.size()) +
                                " entries, not " + std::to_string(dim) + " x " +
                                std::to_string(dim));
  }
}

}  // namespace

double phase_aligned_distance(std::span<const Complex> u1, std::span<const Complex> u2,
                              std::size_t dim) {
  if (dim == 0) throw std::invalid_argument("the matrix dimension must be at least 1, got 0");
  check_size(u1, dim, "u1");
  check_size(u2, dim, "u2");
  const Index count = u1.size();
  const Complex* a = u1.data();
  const Complex* b = u2.data();

  // tr(U2^dagger U1) is the entry-wise sum of conj(U2) U1, whatever the storage order.
  const Complex overlap = parallel_sum<Complex>(count, 2 * count, [&](Index begin, Index end) {
    Complex sum{};
    for (Index k = begin; k < end; ++k) sum += std::conj(b[k]) * a[k];
    return sum;
  });
  const double magnitude = std::abs(overlap);
  // A zero overlap gives no phase to align to, so phase 1 is used.
  const Complex phase = magnitude > 0.0 ? overlap / magnitude : Complex{1.0, 0.0};

  const double squared = parallel_sum<double>(count, 2 * count, [&](Index begin, Index end) {
    double sum = 0.0;
    for (Index k = begin; k < end; ++k) sum += std::norm(a[k] - phase * b[k]);
    return sum;
  });
  // Dividing by dim before the square root scales the distance to the matrix size. U compared with
  // -U gives phase -1 and distance 0.
  return std::sqrt(squared / static_cast<double>(dim));
}

}  // namespace orvessa::verification
