#pragma once
// Cache blocking. A block is a set of ops whose qubits together fit in `block_qubits` qubits; it
// is applied by gathering, for each setting of the other qubits, the 2^block_qubits amplitudes
// into a small buffer that stays in cache, running all its ops there and writing back. A block
// of many gates then costs one pass over main memory instead of one pass per gate. Ops may be
// pulled forward past ops on other qubits (they commute), never past an op sharing a qubit.
// A block on the lowest qubits only needs no buffer: it runs in place, chunk after chunk.

#include <vector>

#include "orvessa/common/types.hpp"
#include "orvessa/simulation/kernels.hpp"

namespace orvessa::simulation {

// 2^14 amplitudes (256 KiB) per block buffer: inside a core's L2 cache (1 MiB on current
// server cores), with room for the state lines streaming through. Kernels on a buffer of this
// size run as fast as on one held in L1, and the wider block halves the sweeps of circuits
// whose gates hop between distant qubits.
inline constexpr int kDefaultBlockQubits = 14;

struct Stage {
  // Empty: the op runs directly on the whole state. Otherwise the block's qubits, ascending,
  // and ops renumbered so that local qubit i is qubits[i].
  std::vector<int> qubits;
  std::vector<KernelOp> ops;
  std::vector<PreparedKernel> kernels;  // ops prepared for the buffer (or the state) they run on
};

// With `merge`, each block's ops are then merged (fuser.hpp, merge_neighbours).
std::vector<Stage> make_plan(std::vector<KernelOp> ops, int n_qubits, int block_qubits,
                             bool merge = true);

// One sweep of the plan over the state; run_plan runs them all in order.
void run_stage(StateView state, const Stage& stage);
void run_plan(StateView state, const std::vector<Stage>& plan);

}  // namespace orvessa::simulation
