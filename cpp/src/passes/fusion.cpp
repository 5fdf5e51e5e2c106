/*
 * Finds and applies local simplifications of a gate list held in a GateTable: adjacent
 * self-inverse pairs that cancel, runs of one rotation kind merged into a single rotation, and
 * runs of single-qubit gates whose matrix product is replaced by one library gate or dropped.
 * find_fusion_opportunities scans for candidate runs, request_from_scan turns a filtered scan into
 * request columns, and plan_fusions re-collects each request's members, tries the rules on them
 * from the latest start backward and emits the resulting gate list. A gate removed by one applied
 * request cannot be used by another.
 */
#include "orvessa/passes/fusion.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>

#include "orvessa/passes/single_qubit.hpp"

namespace orvessa::passes {
namespace {

// Only these kinds count as their own inverse, so two equal ones in a row can cancel.
bool is_self_inverse(std::int32_t kind) noexcept {
  switch (static_cast<GateKind>(kind)) {
    case GateKind::kX:
    case GateKind::kY:
    case GateKind::kZ:
    case GateKind::kH:
    case GateKind::kCNOT:
    case GateKind::kSWAP:
      return true;
    default:
      return false;
  }
}

// Controls are sorted before comparing, so the same controls listed in another order still match.
std::vector<std::int64_t> sorted_controls(const GateTable& table, std::size_t g) {
  const auto controls = table.controls_of(g);
  std::vector<std::int64_t> sorted(controls.begin(), controls.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

// Same self-inverse kind, the same targets in the same order, and equal controls.
bool inverse_of_each_other(const GateTable& table, std::size_t first, std::size_t second) {
  // Both gates must be the same self-inverse kind; targets are then compared in order.
  if (!is_self_inverse(table.kind(first)) || table.kind(first) != table.kind(second)) return false;
  const auto a = table.targets_of(first);
  const auto b = table.targets_of(second);
  if (!std::equal(a.begin(), a.end(), b.begin(), b.end())) return false;
  return sorted_controls(table, first) == sorted_controls(table, second);
}

// A run from `start`: `joins` decides membership; any other gate touching the qubit ends it.
template <class Joins>
FoundRun collect_run(const GateTable& table, std::size_t start, Joins joins) {
  FoundRun run;
  // Callers only start runs on gates with exactly one target.
  run.qubit = table.targets_of(start)[0];
  run.members.push_back(static_cast<std::int64_t>(start));
  // A gate that neither joins nor touches the qubit is passed over without ending the run, so a
  // run may span gates on other qubits.
  for (std::size_t g = start + 1; g < table.size(); ++g) {
    if (joins(g)) {
      run.members.push_back(static_cast<std::int64_t>(g));
    } else if (table.touches(g, run.qubit)) {
      break;
    }
  }
  // A run needs at least two members; a single gate is not an opportunity.
  run.found = run.members.size() >= 2;
  return run;
}

bool plain_one_target(const GateTable& table, std::size_t g) {
  return table.targets_of(g).size() == 1 && !table.has_controls(g);
}

// Outcome of trying the rules on one request: applied means its members are removed; has_gate
// means one new gate of kind and value takes their place, otherwise they vanish with nothing put
// in.
struct Replacement {
  bool applied = false;
  bool has_gate = false;
  std::int32_t kind = -1;
  double value = 0.0;
  ValueKind value_kind = ValueKind::kNone;
};

// Rule 1: uncontrolled rotations of one kind on one and the same single target.
std::optional<Replacement> summed_rotation(const GateTable& table,
                                           std::span<const std::int64_t> members) {
  const auto head = static_cast<std::size_t>(members[0]);
  const std::int32_t kind = table.kind(head);
  // The head fixes the kind and qubit; any member differing in kind, qubit or controls makes this
  // rule not apply.
  if (!is_rotation(kind) || !plain_one_target(table, head)) return std::nullopt;
  const std::int64_t qubit = table.targets_of(head)[0];
  double sum = 0.0;
  bool any_float = false;
  bool floats_only = true;
  for (const std::int64_t member : members) {
    const auto g = static_cast<std::size_t>(member);
    if (table.kind(g) != kind || table.has_controls(g) || !table.only_target_is(g, qubit)) {
      return std::nullopt;
    }
    // Float angles are summed and absent ones add nothing; any other state leaves the sum to the
    // caller.
    switch (table.angle_state(g)) {
      case AngleState::kFloat:
        sum += table.angles[g];
        any_float = true;
        break;
      case AngleState::kAbsent:
        break;
      default:
        floats_only = false;
    }
  }
  Replacement r{true, true, kind, sum, ValueKind::kAngle};
  // E.g. RZ(0.1) then RZ(0.2) gives one RZ with value 0.3 and kAngle; all angles absent gives
  // kZeroAngle; any angle neither float nor absent gives kCallerSums.
  if (!floats_only) {
    r.value_kind = ValueKind::kCallerSums;
  } else if (!any_float) {
    r.value_kind = ValueKind::kZeroAngle;
  }
  return r;
}

// Rule 2: two members that cancel, with nothing between them on any of their qubits.
bool true_inverse_pair(const GateTable& table, std::span<const std::int64_t> members) {
  // Exactly two members are needed, since a longer run cannot be a single cancelling pair.
  if (members.size() != 2) return false;
  const auto first = static_cast<std::size_t>(members[0]);
  const auto second = static_cast<std::size_t>(members[1]);
  if (!inverse_of_each_other(table, first, second)) return false;
  // The pair shares targets and controls, so checking the first gate's qubits covers both; any
  // gate between them on one of those qubits blocks the cancellation.
  for (std::size_t g = first + 1; g < second; ++g) {
    for (const std::int64_t q : table.targets_of(first)) {
      if (table.touches(g, q)) return false;
    }
    for (const std::int64_t q : table.controls_of(first)) {
      if (table.touches(g, q)) return false;
    }
  }
  return true;
}

// Rule 3: the product of uncontrolled one-target gates on one qubit with numeric values.
Replacement product_replacement(const GateTable& table, std::span<const std::int64_t> members) {
  const auto head = static_cast<std::size_t>(members[0]);
  if (!plain_one_target(table, head)) return {};
  const std::int64_t qubit = table.targets_of(head)[0];
  Matrix2 product{1.0, 0.0, 0.0, 1.0};
  for (const std::int64_t member : members) {
    const auto g = static_cast<std::size_t>(member);
    if (table.has_controls(g) || !table.only_target_is(g, qubit)) return {};
    const AngleState state = table.angle_state(g);
    // An angle in state kNotNumber stops this rule.
    if (state == AngleState::kNotNumber) return {};
    const auto matrix =
        single_qubit_matrix(table.kind(g), table.angles[g], state == AngleState::kAbsent);
    if (!matrix) return {};
    // Each later gate multiplies from the left, so the product ends with the last gate leftmost,
    // in circuit order.
    product = simulation::multiply(*matrix, product);
  }
  // A product equal to the identity up to a global phase removes the run with no gate in its
  // place.
  if (is_identity_up_to_phase(product)) return {true, false};
  const auto gate = recognize_library_gate(product);
  // If no library gate matches the product, the run stays unchanged.
  if (!gate) return {};
  Replacement r{true, true, static_cast<std::int32_t>(gate->kind), gate->value, ValueKind::kNone};
  if (gate->has_value) {
    r.value_kind = gate->kind == GateKind::kGPI || gate->kind == GateKind::kGPI2
                       ? ValueKind::kPhi
                       : ValueKind::kAngle;
  }
  return r;
}

Replacement replacement_of(const GateTable& table, std::span<const std::int64_t> members,
                           bool cancel_inverse) {
  // Rules are tried in order: summed rotation, then inverse pair only when the request asks for
  // it, then matrix product; the first that applies wins.
  if (members.empty()) return {};
  if (auto summed = summed_rotation(table, members)) return *summed;
  if (cancel_inverse && true_inverse_pair(table, members)) return {true, false};
  return product_replacement(table, members);
}

}  // namespace

FoundRun find_inverse_pair(const GateTable& table, std::size_t start) {
  FoundRun run;
  // Only the gate at start and the one right after it can form a pair here.
  if (start + 1 >= table.size() || !inverse_of_each_other(table, start, start + 1)) return run;
  const auto targets = table.targets_of(start);
  run.found = true;
  // A pair whose gates have no targets reports qubit -1.
  run.qubit = targets.empty() ? -1 : targets[0];
  run.members = {static_cast<std::int64_t>(start), static_cast<std::int64_t>(start + 1)};
  return run;
}

FoundRun find_rotation_run(const GateTable& table, std::size_t start) {
  if (start >= table.size() || !is_rotation(table.kind(start)) || !plain_one_target(table, start)) {
    return {};
  }
  const std::int32_t kind = table.kind(start);
  const std::int64_t qubit = table.targets_of(start)[0];
  return collect_run(table, start, [&](std::size_t g) {
    return table.kind(g) == kind && !table.has_controls(g) && table.only_target_is(g, qubit);
  });
}

FoundRun find_single_qubit_run(const GateTable& table, std::size_t start) {
  if (start >= table.size() || !plain_one_target(table, start)) return {};
  const std::int64_t qubit = table.targets_of(start)[0];
  // Any uncontrolled one-target gate on the qubit joins, whatever its kind.
  return collect_run(table, start, [&](std::size_t g) {
    return !table.has_controls(g) && table.only_target_is(g, qubit);
  });
}

FusionScan find_fusion_opportunities(const GateTable& table) {
  FusionScan scan;
  // The leading 0 lets run k's members be read as members[member_offsets[k], member_offsets[k+1]).
  scan.member_offsets.push_back(0);
  // At each position a pair is tried first, then a rotation run, then a single-qubit run; after a
  // found run the scan resumes past its last member, so gates skipped inside that span never start
  // a run.
  for (std::size_t i = 0; i < table.size();) {
    FusionKind kind = FusionKind::kInversePair;
    FoundRun run = find_inverse_pair(table, i);
    if (!run.found) {
      kind = FusionKind::kRotationRun;
      run = find_rotation_run(table, i);
    }
    if (!run.found) {
      kind = FusionKind::kSingleQubitRun;
      run = find_single_qubit_run(table, i);
    }
    if (!run.found) {
      ++i;
      continue;
    }
    scan.kinds.push_back(static_cast<std::uint8_t>(kind));
    scan.starts.push_back(run.members.front());
    scan.ends.push_back(run.members.back());
    scan.qubits.push_back(run.qubit);
    scan.members.insert(scan.members.end(), run.members.begin(), run.members.end());
    scan.member_offsets.push_back(static_cast<std::int64_t>(scan.members.size()));
    i = static_cast<std::size_t>(run.members.back()) + 1;
  }
  return scan;
}

void FusionRequest::check() const {
  const std::size_t n = size();
  // Every column must hold one entry per opportunity and qubit_offsets one more, spanning qubits
  // exactly.
  if (ends.size() != n || cancel_inverse.size() != n || qubit_offsets.size() != n + 1 ||
      qubit_offsets.front() != 0 ||
      qubit_offsets.back() != static_cast<std::int64_t>(qubits.size())) {
    throw std::invalid_argument("fusion request columns disagree for " + std::to_string(n) +
                                " opportunities");
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (qubit_offsets[k + 1] < qubit_offsets[k]) {
      throw std::invalid_argument("qubit offsets decrease at opportunity " + std::to_string(k));
    }
  }
}

FusionPlan plan_fusions(const GateTable& table, const FusionRequest& request) {
  request.check();
  const std::size_t n = table.size();
  const std::size_t count = request.size();
  FusionPlan plan;
  plan.member_offsets.reserve(count + 1);
  plan.member_offsets.push_back(0);
  for (std::size_t k = 0; k < count; ++k) {
    const auto qubits = request.qubits.subspan(
        static_cast<std::size_t>(request.qubit_offsets[k]),
        static_cast<std::size_t>(request.qubit_offsets[k + 1] - request.qubit_offsets[k]));
    // The range is clamped to the table, so out-of-range starts or ends only shrink it.
    const std::int64_t first = std::max<std::int64_t>(request.starts[k], 0);
    const std::int64_t last =
        std::min<std::int64_t>(request.ends[k], static_cast<std::int64_t>(n) - 1);
    for (std::int64_t g = first; g <= last; ++g) {
      const auto gate = static_cast<std::size_t>(g);
      // Members are recomputed: every gate in [first, last] touching any listed qubit, including
      // controlled gates, which the rules then turn down.
      const bool member = std::any_of(qubits.begin(), qubits.end(),
                                      [&](std::int64_t q) { return table.touches(gate, q); });
      if (member) plan.members.push_back(g);
    }
    plan.member_offsets.push_back(static_cast<std::int64_t>(plan.members.size()));
  }
  const auto members_of = [&](std::size_t k) {
    const auto begin = static_cast<std::size_t>(plan.member_offsets[k]);
    const auto end = static_cast<std::size_t>(plan.member_offsets[k + 1]);
    return std::span<const std::int64_t>(plan.members).subspan(begin, end - begin);
  };

  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Requests are tried latest start first; stable_sort keeps the given order among equal starts.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return request.starts[a] > request.starts[b];
  });
  plan.applied.assign(count, 0);
  std::vector<std::uint8_t> removed(n, 0);
  std::vector<std::int64_t> replacement_at(n, -1);
  std::vector<Replacement> replacements(count);
  for (const std::size_t k : order) {
    const auto members = members_of(k);
    const bool overlaps = std::any_of(members.begin(), members.end(), [&](std::int64_t g) {
      return removed[static_cast<std::size_t>(g)] != 0;
    });
    // A request sharing any gate with an already applied one is skipped entirely.
    if (overlaps) continue;
    replacements[k] = replacement_of(table, members, request.cancel_inverse[k] != 0);
    if (!replacements[k].applied) continue;
    plan.applied[k] = 1;
    for (const std::int64_t g : members) removed[static_cast<std::size_t>(g)] = 1;
    if (replacements[k].has_gate) {
      // The replacement gate takes the position of the request's first member.
      replacement_at[static_cast<std::size_t>(members[0])] = static_cast<std::int64_t>(k);
    }
  }

  plan.sources.reserve(n);
  plan.kinds.reserve(n);
  plan.values.reserve(n);
  plan.value_kinds.reserve(n);
  plan.opportunities.reserve(n);
  // Kept gates carry kind -1 and opportunity -1; of the removed gates only those holding a
  // replacement are emitted, with the request index in opportunities.
  for (std::size_t g = 0; g < n; ++g) {
    if (removed[g] == 0) {
      plan.sources.push_back(static_cast<std::int64_t>(g));
      plan.kinds.push_back(-1);
      plan.values.push_back(0.0);
      plan.value_kinds.push_back(static_cast<std::uint8_t>(ValueKind::kNone));
      plan.opportunities.push_back(-1);
    } else if (replacement_at[g] >= 0) {
      const Replacement& r = replacements[static_cast<std::size_t>(replacement_at[g])];
      plan.sources.push_back(static_cast<std::int64_t>(g));
      plan.kinds.push_back(r.kind);
      plan.values.push_back(r.value);
      plan.value_kinds.push_back(static_cast<std::uint8_t>(r.value_kind));
      plan.opportunities.push_back(replacement_at[g]);
    }
  }
  return plan;
}

OwnedRequest request_from_scan(const GateTable& table, const FusionScan& scan,
                               std::uint8_t kind_mask) {
  OwnedRequest request;
  request.qubit_offsets.push_back(0);
  for (std::size_t k = 0; k < scan.size(); ++k) {
    // Bit kinds[k] of kind_mask selects which scan kinds become requests.
    if ((kind_mask & (1u << scan.kinds[k])) == 0) continue;
    request.starts.push_back(scan.starts[k]);
    request.ends.push_back(scan.ends[k]);
    const bool pair = scan.kinds[k] == static_cast<std::uint8_t>(FusionKind::kInversePair);
    // A pair lists every target of its first gate, so all gates touching any of them are collected
    // again; a run lists its one qubit. Only pairs ask for cancellation.
    if (pair) {
      const auto targets = table.targets_of(static_cast<std::size_t>(scan.starts[k]));
      request.qubits.insert(request.qubits.end(), targets.begin(), targets.end());
    } else {
      request.qubits.push_back(scan.qubits[k]);
    }
    request.qubit_offsets.push_back(static_cast<std::int64_t>(request.qubits.size()));
    request.cancel_inverse.push_back(pair ? 1 : 0);
  }
  return request;
}

}  // namespace orvessa::passes
