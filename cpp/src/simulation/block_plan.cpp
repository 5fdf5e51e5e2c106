#include "orvessa/simulation/block_plan.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace orvessa::simulation {
namespace {

int local_index(const std::vector<int>& qubits, int q) {
  return static_cast<int>(std::lower_bound(qubits.begin(), qubits.end(), q) - qubits.begin());
}

Stage close_block(Index mask, std::vector<KernelOp> ops, int n_qubits, int block_qubits) {
  Stage stage;
  if (ops.size() == 1) {  // a lone op is cheaper in place than gathered
    stage.ops = std::move(ops);
    return stage;
  }
  // Pad with the lowest free qubits: they make the gathered runs contiguous in memory.
  for (int q = 0; q < n_qubits && std::popcount(mask) < block_qubits; ++q) {
    mask |= Index{1} << q;
  }
  for (int q = 0; q < n_qubits; ++q) {
    if (mask >> q & 1) stage.qubits.push_back(q);
  }
  for (KernelOp& op : ops) {
    for (int k = 0; k < op.n_targets(); ++k)
      op.targets[k] = local_index(stage.qubits, op.targets[k]);
    for (int& q : op.controls) q = local_index(stage.qubits, q);
  }
  stage.ops = std::move(ops);
  return stage;
}

void run_block(StateView state, const Stage& stage, bool parallel) {
  const int k = static_cast<int>(stage.qubits.size());
  const Index local_size = Index{1} << k;
  const Index n_bases = state.size() >> k;
  std::vector<Index> offsets(local_size);
  for (Index l = 0; l < local_size; ++l) {
    Index offset = 0;
    for (int b = 0; b < k; ++b) {
      if (l >> b & 1) offset |= Index{1} << stage.qubits[static_cast<std::size_t>(b)];
    }
    offsets[l] = offset;
  }
  const auto body = [&](std::vector<Complex>& local, Index r) {
    Index base = r;
    for (int q : stage.qubits) base = insert_zero_bit(base, q);
    const Complex* src = state.data + base;
    for (Index l = 0; l < local_size; ++l) local[l] = src[offsets[l]];
    const StateView view{local.data(), k};
    for (const KernelOp& op : stage.ops) apply_kernel(view, op, false);
    Complex* dst = state.data + base;
    for (Index l = 0; l < local_size; ++l) dst[offsets[l]] = local[l];
  };
#ifdef _OPENMP
  if (parallel && n_bases > 1 && omp_get_max_threads() > 1) {
#pragma omp parallel
    {
      std::vector<Complex> local(local_size);
#pragma omp for schedule(static)
      for (std::int64_t r = 0; r < static_cast<std::int64_t>(n_bases); ++r) {
        body(local, static_cast<Index>(r));
      }
    }
    return;
  }
#endif
  std::vector<Complex> local(local_size);
  for (Index r = 0; r < n_bases; ++r) body(local, r);
}

}  // namespace

std::vector<Stage> make_plan(std::vector<KernelOp> ops, int n_qubits, int block_qubits) {
  std::vector<Stage> plan;
  if (block_qubits >= n_qubits || block_qubits < 2) {
    // The whole state is one block already: run everything in place.
    for (KernelOp& op : ops) plan.push_back(Stage{{}, {std::move(op)}});
    return plan;
  }
  const Index all = (Index{1} << n_qubits) - 1;
  std::vector<bool> done(ops.size(), false);
  std::size_t first = 0;
  while (first < ops.size()) {
    Index mask = 0, blocked = 0;
    std::vector<KernelOp> taken;
    for (std::size_t i = first; i < ops.size() && blocked != all; ++i) {
      if (done[i]) continue;
      const Index q = ops[i].qubit_mask();
      if ((q & blocked) == 0 && std::popcount(mask | q) <= block_qubits) {
        mask |= q;
        taken.push_back(std::move(ops[i]));
        done[i] = true;
      } else if ((q & blocked) == 0 && taken.empty()) {
        // Too wide for any block: runs alone, in place.
        plan.push_back(Stage{{}, {std::move(ops[i])}});
        done[i] = true;
        break;
      } else {
        blocked |= q;
      }
    }
    if (!taken.empty()) plan.push_back(close_block(mask, std::move(taken), n_qubits, block_qubits));
    while (first < ops.size() && done[first]) ++first;
  }
  return plan;
}

void run_plan(StateView state, const std::vector<Stage>& plan, bool parallel) {
  for (const Stage& stage : plan) {
    if (stage.qubits.empty()) {
      for (const KernelOp& op : stage.ops) apply_kernel(state, op, parallel);
    } else {
      run_block(state, stage, parallel);
    }
  }
}

}  // namespace orvessa::simulation
