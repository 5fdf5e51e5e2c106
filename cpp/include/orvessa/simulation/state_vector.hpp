#pragma once
// An owned, 64-byte aligned buffer of 2^n amplitudes and the state-space operations that know
// nothing of gates: initialisation, norms, inner products.

#include <cstdlib>
#include <memory>

#include "orvessa/common/types.hpp"

namespace orvessa::simulation {

class StateVector {
 public:
  // Allocates `copies` states of 2^n_qubits amplitudes, one after another, without
  // initialising; throws std::invalid_argument past kMaxQubits and std::bad_alloc when memory is
  // short.
  explicit StateVector(int n_qubits, Index copies = 1);

  int n_qubits() const noexcept { return n_qubits_; }
  Index size() const noexcept { return Index{1} << n_qubits_; }
  Index copies() const noexcept { return copies_; }
  Complex* data() noexcept { return data_.get(); }
  const Complex* data() const noexcept { return data_.get(); }
  StateView view() noexcept { return {data_.get(), n_qubits_}; }
  ConstStateView view() const noexcept { return {data_.get(), n_qubits_}; }

  // Hands the buffer to a new owner, who frees it with release_buffer.
  Complex* release() noexcept { return data_.release(); }
  static void release_buffer(Complex* data) noexcept { std::free(data); }

 private:
  struct Free {
    void operator()(Complex* p) const noexcept { std::free(p); }
  };
  int n_qubits_;
  Index copies_;
  std::unique_ptr<Complex, Free> data_;
};

// |0...0>, written by the threads that later work on each part (first touch).
void set_zero_state(StateView state);
void set_basis_state(StateView state, Index index);
double norm_squared(ConstStateView state);
// <a|b>; both views must have the same size.
Complex inner_product(ConstStateView a, ConstStateView b);

}  // namespace orvessa::simulation
