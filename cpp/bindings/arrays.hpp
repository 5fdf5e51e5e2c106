#pragma once
// NumPy arrays in and out of the engine without copies: inputs are views of the caller's
// buffers; results hand their heap buffer to NumPy through a capsule that frees it.

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <bit>
#include <complex>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orvessa/simulation/state_vector.hpp"

namespace orvessa::bindings {

namespace nb = nanobind;

template <class T, class... Shape>
using In = nb::ndarray<const T, nb::c_contig, nb::device::cpu, Shape...>;
template <class T, class... Shape>
using Out = nb::ndarray<nb::numpy, T, Shape...>;

using ComplexVector = In<Complex, nb::ndim<1>>;
using ComplexMatrix = In<Complex, nb::ndim<2>>;
using RealVector = In<double, nb::ndim<1>>;
using RealMatrix = In<double, nb::ndim<2>>;

template <class T>
Out<T> from_vector(std::vector<T>&& values, std::initializer_list<std::size_t> shape) {
  auto* owned = new std::vector<T>(std::move(values));
  nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  return Out<T>(owned->data(), shape.size(), shape.begin(), owner);
}

inline Out<Complex> from_states(simulation::StateVector&& states,
                                std::initializer_list<std::size_t> shape,
                                std::initializer_list<std::int64_t> strides = {}) {
  Complex* data = states.release();
  nb::capsule owner(data, [](void* p) noexcept {
    simulation::StateVector::release_buffer(static_cast<Complex*>(p));
  });
  return Out<Complex>(data, shape.size(), shape.begin(), owner,
                      strides.size() == 0 ? nullptr : strides.begin());
}

// Qubit count of a state of `length` amplitudes.
inline int qubits_of_length(std::size_t length, const char* what) {
  if (length == 0 || !std::has_single_bit(length)) {
    throw std::invalid_argument(std::string(what) + " of " + std::to_string(length) +
                                " entries is not a power of two");
  }
  return std::countr_zero(length);
}

// Read-only view of a state vector given as a 1-D complex array.
inline ConstStateView view_of(const ComplexVector& state) {
  return {state.data(), qubits_of_length(state.shape(0), "state")};
}

}  // namespace orvessa::bindings
