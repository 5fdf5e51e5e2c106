/*
 * Schedules gates into as-soon-as-possible layers and derives per-layer qubit sets, a total
 * execution time and the chain of gates on the busiest qubit. Qubit values are arbitrary 64-bit
 * integers, so QubitIds first maps them to dense indices for the per-qubit arrays. asap_layers
 * fills layer_of, offsets and order in a compressed layout that layer_qubits and execution_time
 * then read; critical_path works from the table alone.
 */
#include "orvessa/passes/layering.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace orvessa::passes {
namespace {

// Dense ids for the qubit values of a table, which are arbitrary integers: an offset table when
// their range is small, else the rank among the sorted distinct values.
class QubitIds {
 public:
  explicit QubitIds(const GateTable& table) {
    // low and high are taken from the first qubit seen; with no qubits at all count stays 0.
    std::int64_t low = 0, high = -1;
    bool any = false;
    for (const auto column : {table.targets, table.controls}) {
      for (const std::int64_t q : column) {
        low = any ? std::min(low, q) : q;
        high = any ? std::max(high, q) : q;
        any = true;
      }
    }
    const std::size_t entries = table.targets.size() + table.controls.size();
    // The span compared in unsigned arithmetic, so extreme values cannot overflow.
    const auto span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    if (!any) {
      count_ = 0;
    } else if (span < 4 * entries + 1024) {
      low_ = low;
      count_ = static_cast<std::size_t>(span) + 1;
    } else {
      sorted_.reserve(entries);
      sorted_.insert(sorted_.end(), table.targets.begin(), table.targets.end());
      sorted_.insert(sorted_.end(), table.controls.begin(), table.controls.end());
      std::sort(sorted_.begin(), sorted_.end());
      sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
      count_ = sorted_.size();
    }
  }

  std::size_t count() const noexcept { return count_; }

  std::size_t operator()(std::int64_t q) const noexcept {
    // Offset mode: unsigned subtraction gives q - low without signed overflow; only qubits from
    // the table are looked up, so the id stays below count.
    if (sorted_.empty()) {
      return static_cast<std::size_t>(static_cast<std::uint64_t>(q) -
                                      static_cast<std::uint64_t>(low_));
    }
    // Rank mode: lower_bound finds q's position among the distinct values.
    return static_cast<std::size_t>(std::lower_bound(sorted_.begin(), sorted_.end(), q) -
                                    sorted_.begin());
  }

 private:
  std::int64_t low_ = 0;
  std::size_t count_ = 0;
  std::vector<std::int64_t> sorted_;
};

}  // namespace

Layers asap_layers(const GateTable& table) {
  const std::size_t n = table.size();
  const QubitIds ids(table);
  // Layer + 1 of the last gate on each qubit, 0 when none.
  std::vector<std::int64_t> next_free(ids.count(), 0);
  Layers layers;
  layers.layer_of.resize(n);
  std::int64_t count = 0;
  for (std::size_t g = 0; g < n; ++g) {
    std::int64_t layer = 0;
    // A gate goes to the first layer after every layer that already holds a gate on any of its
    // qubits.
    for (const auto column : {table.targets_of(g), table.controls_of(g)}) {
      for (const std::int64_t q : column) layer = std::max(layer, next_free[ids(q)]);
    }
    for (const auto column : {table.targets_of(g), table.controls_of(g)}) {
      // E.g. CNOT on 0 and 1, then H on 1, then X on 2 gives layers 0, 1, 0 and count 2.
      for (const std::int64_t q : column) next_free[ids(q)] = layer + 1;
    }
    layers.layer_of[g] = layer;
    count = std::max(count, layer + 1);
  }
  // Counting sort by layer keeps ascending gate order within each layer.
  layers.offsets.assign(static_cast<std::size_t>(count) + 1, 0);
  // Each gate bumps the slot after its layer, so the prefix sum below turns counts into start
  // positions.
  for (const std::int64_t layer : layers.layer_of)
    ++layers.offsets[static_cast<std::size_t>(layer) + 1];
  for (std::size_t l = 0; l < static_cast<std::size_t>(count); ++l) {
    layers.offsets[l + 1] += layers.offsets[l];
  }
  layers.order.resize(n);
  // fill[l] is the next free position in layer l.
  std::vector<std::int64_t> fill(layers.offsets.begin(), layers.offsets.end() - 1);
  for (std::size_t g = 0; g < n; ++g) {
    auto& slot = fill[static_cast<std::size_t>(layers.layer_of[g])];
    layers.order[static_cast<std::size_t>(slot++)] = static_cast<std::int64_t>(g);
  }
  return layers;
}

LayerQubits layer_qubits(const GateTable& table, const Layers& layers) {
  LayerQubits out;
  out.offsets.reserve(layers.count() + 1);
  out.offsets.push_back(0);
  for (std::size_t l = 0; l < layers.count(); ++l) {
    const auto begin = out.qubits.size();
    for (auto k = layers.offsets[l]; k < layers.offsets[l + 1]; ++k) {
      const auto g = static_cast<std::size_t>(layers.order[static_cast<std::size_t>(k)]);
      for (const auto column : {table.targets_of(g), table.controls_of(g)}) {
        out.qubits.insert(out.qubits.end(), column.begin(), column.end());
      }
    }
    // Each layer's qubits are sorted and deduplicated in place, so a qubit used by several gates
    // of a layer appears once.
    const auto first = out.qubits.begin() + static_cast<std::ptrdiff_t>(begin);
    std::sort(first, out.qubits.end());
    out.qubits.erase(std::unique(first, out.qubits.end()), out.qubits.end());
    out.offsets.push_back(static_cast<std::int64_t>(out.qubits.size()));
  }
  return out;
}

double execution_time(const GateTable& table, const Layers& layers,
                      std::span<const double> kind_times, double unknown_time) {
  if (kind_times.size() != static_cast<std::size_t>(kGateKindCount)) {
    throw std::invalid_argument("expected " + std::to_string(kGateKindCount) + " kind times, got " +
                                std::to_string(kind_times.size()));
  }
  double total = 0.0;
  for (std::size_t l = 0; l < layers.count(); ++l) {
    double longest = 0.0;
    for (auto k = layers.offsets[l]; k < layers.offsets[l + 1]; ++k) {
      const std::int32_t kind =
          table.kind(static_cast<std::size_t>(layers.order[static_cast<std::size_t>(k)]));
      // kUnknownKind gates take unknown_time; all other codes index kind_times.
      const double time =
          kind == kUnknownKind ? unknown_time : kind_times[static_cast<std::size_t>(kind)];
      // The first gate sets the layer's time, so negative times are kept as given.
      longest = k == layers.offsets[l] ? time : std::max(longest, time);
    }
    // Layers run one after another, each lasting as long as its slowest gate; an empty table gives
    // 0.
    total += longest;
  }
  return total;
}

CriticalPath critical_path(const GateTable& table) {
  const QubitIds ids(table);
  // lengths counts how often each qubit appears as target or control, in order of first
  // appearance; critical becomes the first qubit with the highest count, since ties need a
  // strictly larger count.
  std::vector<std::int64_t> position(ids.count(), -1);  // id -> index in path.qubits
  CriticalPath path;
  const auto visit = [&](std::int64_t q) {
    auto& slot = position[ids(q)];
    if (slot < 0) {
      slot = static_cast<std::int64_t>(path.qubits.size());
      path.qubits.push_back(q);
      path.lengths.push_back(0);
    }
    ++path.lengths[static_cast<std::size_t>(slot)];
  };
  for (std::size_t g = 0; g < table.size(); ++g) {
    for (const std::int64_t q : table.targets_of(g)) visit(q);
    for (const std::int64_t q : table.controls_of(g)) visit(q);
  }
  std::int64_t longest = 0;
  for (std::size_t k = 0; k < path.qubits.size(); ++k) {
    if (path.lengths[k] > longest) {
      longest = path.lengths[k];
      path.critical = static_cast<std::int64_t>(k);
    }
  }
  // With no qubits critical is never set, and the path returns without a chain.
  if (path.critical < 0) return path;
  const std::int64_t qubit = path.qubits[static_cast<std::size_t>(path.critical)];
  path.chain.reserve(static_cast<std::size_t>(longest));
  // chain lists gate indices on that qubit in order; a gate naming it twice appears twice,
  // matching its count.
  for (std::size_t g = 0; g < table.size(); ++g) {
    for (const auto column : {table.targets_of(g), table.controls_of(g)}) {
      for (const std::int64_t q : column) {
        if (q == qubit) path.chain.push_back(static_cast<std::int64_t>(g));
      }
    }
  }
  return path;
}

}  // namespace orvessa::passes
