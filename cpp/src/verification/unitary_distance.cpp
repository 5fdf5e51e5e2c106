#include "orvessa/verification/unitary_distance.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace orvessa::verification {
namespace {

// Below this many entries (a 7-qubit unitary) threads cost more than they save.
constexpr std::int64_t kParallelEntries = std::int64_t{1} << 14;

void check_size(std::span<const std::complex<double>> u, std::size_t dim, const char* name) {
  if (u.size() / dim != dim || u.size() % dim != 0) {
    throw std::invalid_argument(std::string(name) + " holds " + std::to_string(u.size()) +
                                " entries, not " + std::to_string(dim) + " x " +
                                std::to_string(dim));
  }
}

}  // namespace

double phase_aligned_distance(std::span<const std::complex<double>> u1,
                              std::span<const std::complex<double>> u2, std::size_t dim) {
  if (dim == 0) throw std::invalid_argument("the matrix dimension must be at least 1, got 0");
  check_size(u1, dim, "u1");
  check_size(u2, dim, "u2");
  const auto count = static_cast<std::int64_t>(u1.size());
  const std::complex<double>* a = u1.data();
  const std::complex<double>* b = u2.data();

  // tr(U2^dagger U1) is the entry-wise sum of conj(U2) U1, whatever the storage order.
  double overlap_re = 0.0, overlap_im = 0.0;
#pragma omp parallel for reduction(+ : overlap_re, overlap_im) if (count >= kParallelEntries)
  for (std::int64_t k = 0; k < count; ++k) {
    const std::complex<double> term = std::conj(b[k]) * a[k];
    overlap_re += term.real();
    overlap_im += term.imag();
  }
  const double magnitude = std::hypot(overlap_re, overlap_im);
  const std::complex<double> phase =
      magnitude > 0.0 ? std::complex<double>(overlap_re / magnitude, overlap_im / magnitude)
                      : std::complex<double>(1.0, 0.0);

  double squared = 0.0;
#pragma omp parallel for reduction(+ : squared) if (count >= kParallelEntries)
  for (std::int64_t k = 0; k < count; ++k) squared += std::norm(a[k] - phase * b[k]);
  return std::sqrt(squared / static_cast<double>(dim));
}

}  // namespace orvessa::verification
