#pragma once
// Cache blocking. A block is a set of ops whose qubits together fit in `block_qubits` qubits; it
// is applied by gathering, for each setting of the other qubits, the 2^block_qubits amplitudes
// into a small buffer that stays in cache, running all its ops there and writing back. A block
// of many gates then costs one pass over main memory instead of one pass per gate. Ops may be
// pulled forward past ops on other qubits (they commute), never past an op sharing a qubit.

#include <vector>

#include "orvessa/common/types.hpp"
#include "orvessa/simulation/kernels.hpp"

namespace orvessa::simulation {

// 2^12 amplitudes (64 KiB) per block buffer: inside a core's L2 cache, with room for the state
// lines streaming through.
inline constexpr int kDefaultBlockQubits = 12;

struct Stage {
  // Empty: the op runs directly on the whole state. Otherwise the block's qubits, ascending,
  // and ops renumbered so that local qubit i is qubits[i].
  std::vector<int> qubits;
  std::vector<KernelOp> ops;
};

std::vector<Stage> make_plan(std::vector<KernelOp> ops, int n_qubits, int block_qubits);

void run_plan(StateView state, const std::vector<Stage>& plan);

}  // namespace orvessa::simulation
