/*
 * Allocates storage for one or more copies of an n-qubit state and runs whole-state operations on
 * views: reset to |0...0> or to a basis state, the squared norm, and the inner product. Storage is
 * one aligned block of Complex values. The fills and sums split their ranges through the parallel
 * helpers.
 */
#include "orvessa/simulation/state_vector.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "orvessa/common/parallel.hpp"

namespace orvessa::simulation {

StateVector::StateVector(int n_qubits, Index copies) : n_qubits_(n_qubits), copies_(copies) {
  if (n_qubits < 0 || n_qubits > kMaxQubits) {
    throw std::invalid_argument("state of " + std::to_string(n_qubits) + " qubits is outside [0, " +
                                std::to_string(kMaxQubits) + "]");
  }
  // copies times 2^n must stay within 2^kMaxQubits. Shifting the limit right by n, rather than
  // multiplying copies by 2^n, keeps the check from overflowing. For example, n = kMaxQubits
  // allows exactly one copy.
  if (copies == 0 || copies > (Index{1} << kMaxQubits) >> n_qubits) {
    throw std::length_error(std::to_string(copies) + " states of " + std::to_string(n_qubits) +
                            " qubits exceed 2^" + std::to_string(kMaxQubits) + " amplitudes");
  }
  // Large states sit on 2 MiB pages where the kernel allows it: cache blocking reads runs
  // far apart, and with 4 KiB pages nearly every run would miss the TLB.
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  const std::size_t raw_bytes = size() * copies * sizeof(Complex);
  // The huge-page alignment applies only from 8 MiB up, so small states are not rounded up to
  // whole 2 MiB pages.
  const bool huge = raw_bytes >= 4 * kHugePage;
  const std::size_t alignment = huge ? kHugePage : 64;
  // aligned_alloc needs a size that is a multiple of the alignment, so the byte count is rounded
  // up; for example, 100 bytes at alignment 64 becomes 128.
  const std::size_t bytes = (raw_bytes + alignment - 1) / alignment * alignment;
  void* raw = std::aligned_alloc(alignment, bytes);
  if (raw == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  if (huge) madvise(raw, bytes, MADV_HUGEPAGE);  // advice only; failure changes nothing
#endif
  data_.reset(static_cast<Complex*>(raw));
}

void set_zero_state(StateView state) {
  parallel_for(state.size(), state.size(), [&](Index begin, Index end) {
    std::fill(state.data + begin, state.data + end, Complex{});
  });
  // This is written after the parallel fill has finished, so the fill cannot overwrite it.
  state.data[0] = 1.0;
}

void set_basis_state(StateView state, Index index) {
  if (index >= state.size()) {
    throw std::out_of_range("basis state " + std::to_string(index) + " outside a state of " +
                            std::to_string(state.size()) + " amplitudes");
  }
  set_zero_state(state);
  // Clears the 1 that set_zero_state wrote. When index is 0, the next line puts it back, so the
  // result is still a single 1.
  state.data[0] = 0.0;
  state.data[index] = 1.0;
}

double norm_squared(ConstStateView state) {
  return parallel_sum<double>(state.size(), state.size(), [&](Index begin, Index end) {
    double total = 0.0;
    for (Index i = begin; i < end; ++i) total += std::norm(state.data[i]);
    return total;
  });
}

Complex inner_product(ConstStateView a, ConstStateView b) {
  if (a.n_qubits != b.n_qubits) {
    throw std::invalid_argument("inner product of states of " + std::to_string(a.n_qubits) +
                                " and " + std::to_string(b.n_qubits) + " qubits");
  }
  // Real and imaginary parts are summed separately within each range and returned as one Complex
  // to be combined across ranges.
  return parallel_sum<Complex>(a.size(), 2 * a.size(), [&](Index begin, Index end) {
    double re = 0.0, im = 0.0;
    for (Index i = begin; i < end; ++i) {
      const Complex term = std::conj(a.data[i]) * b.data[i];
      re += term.real();
      im += term.imag();
    }
    return Complex{re, im};
  });
}

}  // namespace orvessa::simulation
