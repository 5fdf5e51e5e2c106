#include "orvessa/simulation/block_plan.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "orvessa/common/parallel.hpp"

namespace orvessa::simulation {
namespace {

constexpr int kBlockLowQubits = 5;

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
    if (op.selector >= 0) op.selector = local_index(stage.qubits, op.selector);
  }
  stage.ops = std::move(ops);
  return stage;
}

// Copies between the state and a block buffer in runs: the block's lowest qubits 0..c-1 are
// contiguous in the state, so each setting of the other block qubits is one run of 2^c
// amplitudes. Runs far apart in memory are prefetched a few ahead, since the hardware
// prefetcher does not follow the jumps between them.
struct RunTable {
  Index run_length = 1;
  std::vector<Index> offsets;  // state offset of every run, relative to the base
};

RunTable run_table(const std::vector<int>& qubits) {
  const int k = static_cast<int>(qubits.size());
  int c = 0;
  while (c < k && qubits[static_cast<std::size_t>(c)] == c) ++c;
  RunTable table;
  table.run_length = Index{1} << c;
  table.offsets.resize(Index{1} << (k - c));
  for (Index j = 0; j < table.offsets.size(); ++j) {
    Index offset = 0;
    for (int b = 0; b < k - c; ++b) {
      if (j >> b & 1) offset |= Index{1} << qubits[static_cast<std::size_t>(c + b)];
    }
    table.offsets[j] = offset;
  }
  return table;
}

constexpr std::size_t kPrefetchRuns = 8;

inline void prefetch_run(const Complex* run, Index length) {
  const auto* bytes = reinterpret_cast<const char*>(run);
  const std::size_t size = static_cast<std::size_t>(length) * sizeof(Complex);
  for (std::size_t b = 0; b < size; b += 64) __builtin_prefetch(bytes + b);
}

void gather(const Complex* base, const RunTable& table, Complex* local) {
  const std::size_t runs = table.offsets.size();
  const Index len = table.run_length;
  for (std::size_t j = 0; j < runs; ++j) {
    if (j + kPrefetchRuns < runs) prefetch_run(base + table.offsets[j + kPrefetchRuns], len);
    std::copy_n(base + table.offsets[j], len, local + j * len);
  }
}

void scatter(const Complex* local, const RunTable& table, Complex* base) {
  const std::size_t runs = table.offsets.size();
  const Index len = table.run_length;
  for (std::size_t j = 0; j < runs; ++j) {
    std::copy_n(local + j * len, len, base + table.offsets[j]);
  }
}

void run_block(StateView state, const Stage& stage) {
  const int k = static_cast<int>(stage.qubits.size());
  const Index local_size = Index{1} << k;
  const Index n_bases = state.size() >> k;
  const RunTable table = run_table(stage.qubits);
  const auto base_of = [&](Index r) {
    for (int q : stage.qubits) r = insert_zero_bit(r, q);
    return r;
  };
  const std::size_t n_ops = stage.ops.size();
  const auto body = [&](std::vector<Complex>& local, Index r) {
    const Index base = base_of(r);
    gather(state.data + base, table, local.data());
    const StateView view{local.data(), k};
    // While the ops compute, the next base's runs stream in (a share after each op), so
    // memory and arithmetic overlap.
    const bool has_next = r + 1 < n_bases;
    const Complex* next = state.data + (has_next ? base_of(r + 1) : base);
    const std::size_t runs = table.offsets.size();
    std::size_t prefetched = 0;
    for (std::size_t i = 0; i < n_ops; ++i) {
      apply_kernel(view, stage.ops[i]);
      const std::size_t until = has_next ? runs * (i + 1) / n_ops : 0;
      for (; prefetched < until; ++prefetched) {
        prefetch_run(next + table.offsets[prefetched], table.run_length);
      }
    }
    scatter(local.data(), table, state.data + base);
  };
  parallel_for(n_bases, state.size(), [&](Index begin, Index end) {
    std::vector<Complex> local(local_size);
    for (Index r = begin; r < end; ++r) body(local, r);
  });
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
    // Every block holds the lowest qubits, so that it moves in runs of 2^kBlockLowQubits
    // contiguous amplitudes rather than single scattered ones.
    Index mask = (Index{1} << std::min(kBlockLowQubits, block_qubits)) - 1, blocked = 0;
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

void run_plan(StateView state, const std::vector<Stage>& plan) {
  for (const Stage& stage : plan) {
    if (stage.qubits.empty()) {
      for (const KernelOp& op : stage.ops) apply_kernel(state, op);
    } else {
      run_block(state, stage);
    }
  }
}

}  // namespace orvessa::simulation
