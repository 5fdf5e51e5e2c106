#include "orvessa/compile/placement.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

namespace orvessa::compile {

std::optional<std::pair<Qubit, Qubit>> top_interaction(const GateTable& gates) {
  // Pair -> its position in first-appearance order; counts kept in that order.
  std::map<std::pair<Qubit, Qubit>, std::size_t> position;
  std::vector<std::pair<Qubit, Qubit>> pairs;
  std::vector<std::int64_t> counts;
  for (std::size_t g = 0; g < gates.size(); ++g) {
    const CoupledPair found = coupled_pair(gates, g);
    if (!found.present) continue;
    const std::pair<Qubit, Qubit> key{std::min(found.first, found.second),
                                      std::max(found.first, found.second)};
    const auto [it, inserted] = position.try_emplace(key, pairs.size());
    if (inserted) {
      pairs.push_back(key);
      counts.push_back(0);
    }
    ++counts[it->second];
  }
  if (pairs.empty()) return std::nullopt;
  // Strictly greater only, so the earliest of equal counts wins (a stable ranking's first).
  std::size_t best = 0;
  for (std::size_t i = 1; i < counts.size(); ++i) {
    if (counts[i] > counts[best]) best = i;
  }
  return pairs[best];
}

std::vector<std::pair<Qubit, Qubit>> fill_placement(std::int64_t n_logical, std::int64_t n_physical,
                                                    std::span<const Qubit> placed,
                                                    std::span<const Qubit> used) {
  const std::unordered_set<Qubit> taken_logical(placed.begin(), placed.end());
  std::vector<char> taken(static_cast<std::size_t>(std::max<std::int64_t>(n_physical, 0)), 0);
  for (const Qubit p : used) {
    if (p >= 0 && p < n_physical) taken[static_cast<std::size_t>(p)] = 1;
  }
  std::vector<std::pair<Qubit, Qubit>> result;
  Qubit next = 0;  // every physical qubit below `next` is taken
  for (Qubit l = 0; l < n_logical; ++l) {
    if (taken_logical.count(l)) continue;
    while (next < n_physical && taken[static_cast<std::size_t>(next)]) ++next;
    if (next >= n_physical) break;  // the device is full: the rest stay unplaced
    taken[static_cast<std::size_t>(next)] = 1;
    result.emplace_back(l, next);
  }
  return result;
}

}  // namespace orvessa::compile
