#include "orvessa/simulation/block_plan.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "orvessa/common/aligned.hpp"
#include "orvessa/common/parallel.hpp"
#include "orvessa/simulation/fuser.hpp"

namespace orvessa::simulation {
namespace {

// Lowest qubits in every block: it gathers the state in runs of 16 amplitudes (256 bytes, four
// cache lines), long enough for the prefetcher, short enough to leave ten qubits for the gates.
constexpr int kBlockLowQubits = 4;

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
    for (int& q : op.targets) q = local_index(stage.qubits, q);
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

// A block on qubits 0..k-1 is a contiguous chunk of the state: it runs in place.
bool is_low_block(const Stage& stage) {
  return !stage.qubits.empty() && stage.qubits.back() + 1 == static_cast<int>(stage.qubits.size());
}

void run_block(StateView state, const Stage& stage) {
  const int k = static_cast<int>(stage.qubits.size());
  const Index local_size = Index{1} << k;
  const Index n_bases = state.size() >> k;
  if (is_low_block(stage)) {
    parallel_for(n_bases, state.size(), [&](Index begin, Index end) {
      for (Index r = begin; r < end; ++r) {
        const StateView chunk{state.data + (r << k), k};
        for (const PreparedKernel& kernel : stage.kernels) kernel.apply(chunk);
      }
    });
    return;
  }
  const RunTable table = run_table(stage.qubits);
  const auto base_of = [&](Index r) {
    for (int q : stage.qubits) r = insert_zero_bit(r, q);
    return r;
  };
  const std::size_t n_ops = stage.ops.size();
  const auto body = [&](AlignedVector<Complex>& local, Index r) {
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
      stage.kernels[i].apply(view);
      const std::size_t until = has_next ? runs * (i + 1) / n_ops : 0;
      for (; prefetched < until; ++prefetched) {
        prefetch_run(next + table.offsets[prefetched], table.run_length);
      }
    }
    scatter(local.data(), table, state.data + base);
  };
  parallel_for(n_bases, state.size(), [&](Index begin, Index end) {
    AlignedVector<Complex> local(local_size);
    for (Index r = begin; r < end; ++r) body(local, r);
  });
}

}  // namespace

namespace {

// The ops a block on `qubits` can run, in order: each undone op on those qubits whose earlier
// ops on the same qubits are done or run in the block too. Also reports the first ops that
// could not run only for want of qubits (their missing qubits), as candidates to widen it.
struct Reach {
  double cost = 0.0;
  std::vector<std::size_t> ops;
  std::vector<Index> wanted;
};

Reach reach(const std::vector<KernelOp>& ops, const std::vector<double>& costs,
            const std::vector<bool>& done, std::size_t first, Index qubits, bool collect) {
  constexpr std::size_t kCandidates = 24;
  Reach out;
  OrderGuard guard;
  for (std::size_t i = first; i < ops.size() && (qubits & ~guard.blocked()) != 0; ++i) {
    if (done[i]) continue;
    const Index q = ops[i].qubit_mask();
    if (guard.may_move(ops[i]) && (q & ~qubits) == 0) {
      out.cost += costs[i];
      out.ops.push_back(i);
      continue;
    }
    if (collect && guard.may_move(ops[i]) && out.wanted.size() < kCandidates) {
      out.wanted.push_back(q & ~qubits);
    }
    guard.stays(ops[i]);
  }
  return out;
}

}  // namespace

std::vector<Stage> make_plan(std::vector<KernelOp> ops, int n_qubits, int block_qubits,
                             bool merge) {
  std::vector<Stage> plan;
  const auto prepare = [&](Stage& stage) {
    if (merge && stage.ops.size() > 1) stage.ops = merge_neighbours(std::move(stage.ops));
    const int width = stage.qubits.empty() ? n_qubits : static_cast<int>(stage.qubits.size());
    stage.kernels.reserve(stage.ops.size());
    for (const KernelOp& op : stage.ops) stage.kernels.emplace_back(op, width);
  };
  if (block_qubits >= n_qubits || block_qubits < 2) {
    // The whole state is one block already: every op runs in place, in order.
    plan.push_back(Stage{{}, std::move(ops), {}});
    prepare(plan.back());
    return plan;
  }
  std::vector<double> costs;
  for (const KernelOp& op : ops) costs.push_back(fusion_cost(op));
  std::vector<bool> done(ops.size(), false);
  std::size_t first = 0;
  const Index low = (Index{1} << std::min(kBlockLowQubits, block_qubits)) - 1;
  while (first < ops.size()) {
    // Every block holds the lowest qubits, so that it moves in runs of 2^kBlockLowQubits
    // contiguous amplitudes rather than single scattered ones, and the first undone op. It then
    // grows by the qubits that let it run the most work per added qubit.
    Index qubits = low | ops[first].qubit_mask();
    if (std::popcount(qubits) > block_qubits) {
      // Too wide for any block: runs alone, in place.
      plan.push_back(Stage{{}, {std::move(ops[first])}, {}});
      done[first] = true;
      while (first < ops.size() && done[first]) ++first;
      continue;
    }
    Reach current = reach(ops, costs, done, first, qubits, true);
    while (std::popcount(qubits) < block_qubits) {
      double best_gain = 0.0;
      Index best = 0;
      for (Index wanted : current.wanted) {
        const int added = std::popcount(wanted);
        if (std::popcount(qubits) + added > block_qubits) continue;
        const double gain =
            (reach(ops, costs, done, first, qubits | wanted, false).cost - current.cost) / added;
        if (gain > best_gain) {
          best_gain = gain;
          best = wanted;
        }
      }
      if (best == 0) break;
      qubits |= best;
      current = reach(ops, costs, done, first, qubits, true);
    }
    std::vector<KernelOp> taken;
    for (std::size_t i : current.ops) {
      taken.push_back(std::move(ops[i]));
      done[i] = true;
    }
    Stage stage = close_block(qubits, std::move(taken), n_qubits, block_qubits);
    // Consecutive blocks on the same lowest qubits run as one sweep over the chunks.
    if (!plan.empty() && is_low_block(stage) && plan.back().qubits == stage.qubits) {
      for (KernelOp& op : stage.ops) plan.back().ops.push_back(std::move(op));
    } else {
      plan.push_back(std::move(stage));
    }
    while (first < ops.size() && done[first]) ++first;
  }
  for (Stage& stage : plan) prepare(stage);
  return plan;
}

void run_stage(StateView state, const Stage& stage) {
  if (stage.qubits.empty()) {
    for (const PreparedKernel& kernel : stage.kernels) kernel.apply(state);
  } else {
    run_block(state, stage);
  }
}

void run_plan(StateView state, const std::vector<Stage>& plan) {
  for (const Stage& stage : plan) run_stage(state, stage);
}

}  // namespace orvessa::simulation
