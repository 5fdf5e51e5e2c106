/*
 * Holds a device's coupling graph in two forms: neighbour lists in compressed form (per-qubit
 * offsets into one flat array) for traversal, and coupled pairs as sorted keys a * n + b for
 * binary-search lookups. The keys are ordered, so is_coupled(a, b) and is_coupled(b, a) agree only
 * when both orders are listed. shortest_path walks the neighbour lists, not the pairs, growing
 * searches from both ends until they meet.
 */
#include "orvessa/compile/coupling.hpp"

#include <algorithm>
#include <string>

namespace orvessa::compile {
namespace {

// Marks a node with no neighbour on the path yet; the walks that build the path stop at it.
constexpr Qubit kNone = -1;

void check_member(Qubit q, std::int64_t n, const char* what) {
  if (q < 0 || q >= n) {
    throw std::invalid_argument(std::string(what) + " " + std::to_string(q) +
                                " is not a qubit of a device of " + std::to_string(n));
  }
}

}  // namespace

CouplingGraph::CouplingGraph(std::int64_t n_qubits, std::span<const std::int64_t> neighbor_offsets,
                             std::span<const Qubit> neighbors, std::span<const Qubit> pairs)
    : n_(n_qubits),
      offsets_(neighbor_offsets.begin(), neighbor_offsets.end()),
      neighbors_(neighbors.begin(), neighbors.end()) {
  if (n_ < 0) throw std::invalid_argument("device of " + std::to_string(n_) + " qubits");
  // The size test comes first, so front() and back() are never read from an empty vector. Offsets
  // {0, 1, 2} with neighbours {1, 0} describe two qubits linked both ways.
  if (offsets_.size() != static_cast<std::size_t>(n_) + 1 || offsets_.front() != 0 ||
      static_cast<std::size_t>(offsets_.back()) != neighbors_.size() ||
      !std::is_sorted(offsets_.begin(), offsets_.end())) {
    throw std::invalid_argument("neighbour offsets do not describe " + std::to_string(n_) +
                                " qubits");
  }
  for (const Qubit q : neighbors_) check_member(q, n_, "neighbour");
  if (pairs.size() % 2 != 0) throw std::invalid_argument("coupled pairs come in twos");
  pair_keys_.reserve(pairs.size() / 2);
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    check_member(pairs[i], n_, "coupled qubit");
    check_member(pairs[i + 1], n_, "coupled qubit");
    // Example: with n = 5 the pair (2, 3) becomes key 13; each ordered pair of in-range qubits
    // gets its own key.
    pair_keys_.push_back(static_cast<std::uint64_t>(pairs[i]) * static_cast<std::uint64_t>(n_) +
                         static_cast<std::uint64_t>(pairs[i + 1]));
  }
  std::sort(pair_keys_.begin(), pair_keys_.end());
}

void CouplingGraph::check_node(Qubit q) const {
  if (q < 0 || q >= n_) {
    throw std::out_of_range("qubit " + std::to_string(q) + " is not a node of a device of " +
                            std::to_string(n_));
  }
}

std::span<const Qubit> CouplingGraph::neighbors(Qubit q) const {
  check_node(q);
  const auto begin = static_cast<std::size_t>(offsets_[static_cast<std::size_t>(q)]);
  const auto end = static_cast<std::size_t>(offsets_[static_cast<std::size_t>(q) + 1]);
  return std::span<const Qubit>(neighbors_).subspan(begin, end - begin);
}

bool CouplingGraph::is_coupled(Qubit a, Qubit b) const noexcept {
  // Unlike neighbors, out-of-range qubits answer false instead of throwing.
  if (a < 0 || a >= n_ || b < 0 || b >= n_) return false;
  const auto key = static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(n_) +
                   static_cast<std::uint64_t>(b);
  return std::binary_search(pair_keys_.begin(), pair_keys_.end(), key);
}

bool CouplingGraph::coupled(Qubit a, Qubit b) { return is_coupled(a, b); }

std::vector<Qubit> CouplingGraph::shortest_path(Qubit source, Qubit target) const {
  check_node(source);
  check_node(target);
  if (source == target) return {source};
  const auto n = static_cast<std::size_t>(n_);
  // pred[v]: the node before v on the way from the source (kNone at the source itself);
  // succ[v]: the node after v on the way to the target. `seen_*` marks membership.
  std::vector<Qubit> pred(n, kNone), succ(n, kNone);
  std::vector<char> seen_pred(n, 0), seen_succ(n, 0);
  seen_pred[static_cast<std::size_t>(source)] = 1;
  seen_succ[static_cast<std::size_t>(target)] = 1;
  std::vector<Qubit> forward{source}, reverse{target}, level;
  Qubit meet = kNone;
  while (!forward.empty() && !reverse.empty() && meet == kNone) {
    // Each round grows the smaller fringe by one whole level, unless the two searches meet partway
    // through it.
    const bool grow_forward = forward.size() <= reverse.size();
    std::vector<Qubit>& fringe = grow_forward ? forward : reverse;
    std::vector<Qubit>& parent = grow_forward ? pred : succ;
    std::vector<char>& mine = grow_forward ? seen_pred : seen_succ;
    const std::vector<char>& theirs = grow_forward ? seen_succ : seen_pred;
    // The current fringe moves into `level` and is refilled with the next level.
    level.swap(fringe);
    fringe.clear();
    for (const Qubit v : level) {
      for (const Qubit w : neighbors(v)) {
        const auto wi = static_cast<std::size_t>(w);
        if (!mine[wi]) {
          mine[wi] = 1;
          parent[wi] = v;
          fringe.push_back(w);
        }
        // Checked even for nodes this side has already seen, so a meeting is found as soon as a
        // node is marked by both searches.
        if (theirs[wi]) {
          meet = w;
          break;
        }
      }
      if (meet != kNone) break;
    }
  }
  // One fringe emptied before meeting: the target cannot be reached from the source.
  if (meet == kNone) throw NoPathError(source, target);
  std::vector<Qubit> path;
  // The pred chain runs from the meeting node back to the source, and reversing it puts the source
  // first. The succ chain then continues to the target.
  for (Qubit w = meet; w != kNone; w = pred[static_cast<std::size_t>(w)]) path.push_back(w);
  std::reverse(path.begin(), path.end());
  for (Qubit w = succ[static_cast<std::size_t>(meet)]; w != kNone;
       w = succ[static_cast<std::size_t>(w)]) {
    path.push_back(w);
  }
  return path;
}

}  // namespace orvessa::compile
