#pragma once
// The kernel variants: one loop per op shape, written once (kernel_loops.hpp) and compiled for
// plain C++, AVX2+FMA and AVX-512. kernel_set() picks the widest the CPU runs, once; the AVX
// files alone are compiled for their instruction sets, so the build runs on any x86-64 machine.

#include "orvessa/simulation/kernels.hpp"

namespace orvessa::simulation::detail {

// Loops over groups [begin, end) of a prepared op.
using GroupFn = void (*)(double* p, const KernelArgs& args, Index begin, Index end);

struct KernelSet {
  const char* isa;
  int lane_bits;  // log2 of the complex numbers per vector register
  // dense[k][low][selector above the lanes]: k targets, `low` of them within the lanes.
  GroupFn dense[kMaxDenseQubits + 1][3][2];
  GroupFn diagonal;
  GroupFn move;  // swap and flip, every op qubit above the lanes
};

const KernelSet& plain_kernels() noexcept;
// Null when the CPU (or the compiler) lacks the instruction set.
const KernelSet* avx2_kernels() noexcept;
const KernelSet* avx512_kernels() noexcept;
// The widest of the above.
const KernelSet& kernel_set() noexcept;

}  // namespace orvessa::simulation::detail
