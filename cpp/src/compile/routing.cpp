#include "orvessa/compile/routing.hpp"

#include <unordered_map>

namespace orvessa::compile {
namespace {

// The logical-to-physical mapping under routing, both ways. Keys never change or reorder; a
// physical qubit may hold no logical qubit.
class Mapping {
 public:
  Mapping(std::span<const Qubit> logical, std::span<const Qubit> physical) {
    slot_of_.reserve(logical.size());
    for (std::size_t i = 0; i < logical.size(); ++i) {
      // A repeated key keeps its first position and takes the later value, as a map does.
      const auto [it, inserted] = slot_of_.try_emplace(logical[i], keys_.size());
      if (inserted) {
        keys_.push_back(logical[i]);
        values_.push_back(physical[i]);
      } else {
        values_[it->second] = physical[i];
      }
    }
    for (std::size_t i = 0; i < keys_.size(); ++i) logical_at_[values_[i]] = keys_[i];
  }

  Qubit physical(Qubit logical) const {
    const auto it = slot_of_.find(logical);
    if (it == slot_of_.end()) throw UnplacedQubitError(logical);
    return values_[it->second];
  }

  // The logical qubits on a and b trade places; a side that held none holds none afterwards.
  void exchange(Qubit a, Qubit b) {
    const auto at_a = logical_at_.find(a);
    const auto at_b = logical_at_.find(b);
    const bool has_a = at_a != logical_at_.end();
    const bool has_b = at_b != logical_at_.end();
    const Qubit la = has_a ? at_a->second : 0;
    const Qubit lb = has_b ? at_b->second : 0;
    if (has_a) {
      values_[slot_of_.at(la)] = b;
      logical_at_[b] = la;
    } else {
      logical_at_.erase(b);
    }
    if (has_b) {
      values_[slot_of_.at(lb)] = a;
      logical_at_[a] = lb;
    } else {
      logical_at_.erase(a);
    }
  }

  std::vector<Qubit> values() const { return values_; }

 private:
  std::vector<Qubit> keys_;
  std::vector<Qubit> values_;
  std::unordered_map<Qubit, std::size_t> slot_of_;
  std::unordered_map<Qubit, Qubit> logical_at_;
};

// Brings the logical qubits `first` and `second` onto coupled physical qubits: SWAPs along a
// shortest path from first's qubit move it next to second's.
void bring_together(Qubit first, Qubit second, Mapping& mapping, Coupling& coupling, Routing& out) {
  const Qubit p0 = mapping.physical(first);
  const Qubit p1 = mapping.physical(second);
  if (coupling.coupled(p0, p1)) return;
  const std::vector<Qubit> path = coupling.path(p0, p1);
  for (std::size_t i = 0; i + 2 < path.size(); ++i) {
    out.sources.push_back(kInsertedSwap);
    out.qubits.push_back(path[i]);
    out.qubits.push_back(path[i + 1]);
    ++out.swap_count;
    mapping.exchange(path[i], path[i + 1]);
  }
}

}  // namespace

Routing route(const GateTable& gates, std::span<const Qubit> logical,
              std::span<const Qubit> physical, Coupling& coupling) {
  if (logical.size() != physical.size()) {
    throw std::invalid_argument("mapping of " + std::to_string(logical.size()) + " keys and " +
                                std::to_string(physical.size()) + " values");
  }
  Mapping mapping(logical, physical);
  Routing out;
  out.sources.reserve(gates.size());
  for (std::size_t g = 0; g < gates.size(); ++g) {
    const CoupledPair pair = coupled_pair(gates, g);
    if (pair.present) bring_together(pair.first, pair.second, mapping, coupling, out);
    out.sources.push_back(static_cast<std::int64_t>(g));
    for (const Qubit t : gates.targets(g)) out.qubits.push_back(mapping.physical(t));
    for (const Qubit c : gates.controls(g)) out.qubits.push_back(mapping.physical(c));
  }
  out.final_physical = mapping.values();
  return out;
}

}  // namespace orvessa::compile
