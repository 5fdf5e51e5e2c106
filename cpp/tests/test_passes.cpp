/*
 * Tests the circuit passes over GateTable, a column layout with one entry per gate and offset
 * arrays that delimit each gate's targets and controls. Builder appends gates into those columns
 * and checks the result. Standard lays out nine one-qubit templates whose positions are the
 * template numbers the plans use. The passes return plans rather than circuits: sources gives the
 * input gate each output gate stands at, and a kind or template of -1 marks a copied gate. Covered
 * are template matching, rotation-run merging, fusion, single-qubit recognition, ASAP layering and
 * critical paths.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "orvessa/passes/fusion.hpp"
#include "orvessa/passes/gate_table.hpp"
#include "orvessa/passes/layering.hpp"
#include "orvessa/passes/rotation_runs.hpp"
#include "orvessa/passes/single_qubit.hpp"
#include "orvessa/passes/templates.hpp"

namespace orvessa::passes {
namespace {

using K = GateKind;
using Q = std::vector<std::int64_t>;

// Owns the columns of a small gate table.
struct Builder {
  // Both offset columns start at 0 and gain one end per gate, so gate g owns targets from
  // target_offsets[g] up to target_offsets[g+1].
  std::vector<std::int32_t> kinds;
  std::vector<std::int64_t> target_offsets{0}, targets, control_offsets{0}, controls;
  std::vector<double> angles;
  std::vector<std::uint8_t> states;

  Builder& add(K kind, Q on, Q under = {}, std::optional<double> angle = std::nullopt,
               AngleState state = AngleState::kFloat) {
    kinds.push_back(static_cast<std::int32_t>(kind));
    targets.insert(targets.end(), on.begin(), on.end());
    target_offsets.push_back(static_cast<std::int64_t>(targets.size()));
    controls.insert(controls.end(), under.begin(), under.end());
    control_offsets.push_back(static_cast<std::int64_t>(controls.size()));
    angles.push_back(angle.value_or(0.0));
    // A gate added without an angle stores 0.0 and kAbsent; with one, it stores the given state,
    // kFloat by default.
    states.push_back(static_cast<std::uint8_t>(angle ? state : AngleState::kAbsent));
    return *this;
  }

  GateTable table() const {
    GateTable t{kinds, target_offsets, targets, control_offsets, controls, angles, states};
    // check(true) also demands the angle columns, as the GateTable test shows, so every built
    // table carries them.
    t.check(true);
    return t;
  }
};

// The nine standard templates, all on one qubit.
struct Standard {
  std::vector<std::int32_t> patterns;
  std::vector<std::int64_t> offsets{0};
  std::vector<std::uint8_t> single;

  Standard() {
    // Order matters because plans name templates by position: 5 is the four-T pattern and 7 is H X
    // H.
    for (const std::vector<K>& pattern : std::vector<std::vector<K>>{{K::kH, K::kH},
                                                                     {K::kX, K::kX},
                                                                     {K::kY, K::kY},
                                                                     {K::kZ, K::kZ},
                                                                     {K::kS, K::kS},
                                                                     {K::kT, K::kT, K::kT, K::kT},
                                                                     {K::kX, K::kZ, K::kX},
                                                                     {K::kH, K::kX, K::kH},
                                                                     {K::kH, K::kZ, K::kH}}) {
      for (K kind : pattern) patterns.push_back(static_cast<std::int32_t>(kind));
      offsets.push_back(static_cast<std::int64_t>(patterns.size()));
      single.push_back(1);
    }
  }
  TemplateSet set() const { return {patterns, offsets, single}; }
};

TEST(GateTable, RefusesColumnsThatDisagree) {
  Builder b;
  b.add(K::kH, {0});
  GateTable table = b.table();
  // Cutting target_offsets to one entry breaks its one-more-than-gates length.
  table.target_offsets = table.target_offsets.first(1);
  EXPECT_THROW(table.check(false), std::invalid_argument);
  GateTable no_angles = b.table();
  no_angles.angles = {};
  no_angles.angle_states = {};
  // Missing angle columns pass the loose check and fail the strict one.
  EXPECT_NO_THROW(no_angles.check(false));
  EXPECT_THROW(no_angles.check(true), std::invalid_argument);
}

TEST(GateTable, TargetCountsOfTheKinds) {
  const std::vector<std::pair<K, std::int32_t>> cases{{K::kH, 1},    {K::kRZ, 1},  {K::kGPI2, 1},
                                                      {K::kCNOT, 2}, {K::kCZ, 2},  {K::kSWAP, 2},
                                                      {K::kMS, 2},   {K::kCCX, 0}, {K::kCSWAP, 0}};
  for (const auto& [kind, count] : cases) {
    EXPECT_EQ(needed_targets(static_cast<std::int32_t>(kind)), count);
  }
  // kUnknownKind and kGateKindCount itself, one past the kinds, both give -1.
  EXPECT_EQ(needed_targets(kUnknownKind), -1);
  EXPECT_EQ(needed_targets(kGateKindCount), -1);
}

TEST(Templates, ScanRecordsNonOverlappingMatchesPerTemplate) {
  const Standard standard;
  Builder b;
  b.add(K::kH, {0}).add(K::kX, {0}).add(K::kH, {0}).add(K::kH, {0});
  const auto matches = find_template_matches(b.table(), standard.set());
  // hadamard_cancel at 2, hxh_to_z at 0.
  EXPECT_EQ(matches.positions, (Q{2, 0}));
  // There is one offset per template plus one: template 0 owns positions [0, 1), template 7 owns
  // [1, 2), and the rest own none.
  EXPECT_EQ(matches.offsets, (Q{0, 1, 1, 1, 1, 1, 1, 1, 2, 2}));
  const auto plan = plan_template_rewrite(b.table(), standard.set(), matches);
  // The H X H match covers gates 0 to 2 and overlaps the H H match at 2, which is dropped; gate 3
  // is copied.
  EXPECT_EQ(plan.sources, (Q{0, 3}));
  EXPECT_EQ(plan.templates, (std::vector<std::int32_t>{7, -1}));
}

TEST(Templates, OneQubitPatternsNeedOneQubitAndNoControls) {
  const Standard standard;
  Builder other_qubit;
  other_qubit.add(K::kH, {0}).add(K::kH, {1});
  // H gates on two different qubits and an X pair with one controlled member both fail to match.
  EXPECT_TRUE(find_template_matches(other_qubit.table(), standard.set()).positions.empty());
  Builder controlled;
  controlled.add(K::kX, {1}, {0}).add(K::kX, {1});
  EXPECT_TRUE(find_template_matches(controlled.table(), standard.set()).positions.empty());
  Builder four_t;
  four_t.add(K::kT, {2}).add(K::kT, {2}).add(K::kT, {2}).add(K::kT, {2}).add(K::kT, {2});
  const auto plan = plan_template_rewrite(four_t.table(), standard.set(),
                                          find_template_matches(four_t.table(), standard.set()));
  // With five T gates, the four-T template takes gates 0 to 3 and the fifth is copied.
  EXPECT_EQ(plan.sources, (Q{0, 4}));
  EXPECT_EQ(plan.templates, (std::vector<std::int32_t>{5, -1}));
}

TEST(Templates, EmptyPatternNeverMatches) {
  const std::vector<std::int32_t> patterns;
  const std::vector<std::int64_t> offsets{0, 0};
  const std::vector<std::uint8_t> single{1};
  Builder b;
  b.add(K::kH, {0});
  const auto matches = find_template_matches(b.table(), {patterns, offsets, single});
  // Offsets {0, 0} give template 0 no gates, and it matches nowhere.
  EXPECT_TRUE(matches.positions.empty());
}

TEST(RotationRuns, SumsAdjacentRunsAndDropsTinyOnes) {
  Builder b;
  b.add(K::kRZ, {0}, {}, 3.0)
      .add(K::kRZ, {0}, {}, 4.0)
      .add(K::kRX, {1}, {}, 0.5)
      .add(K::kRX, {1}, {}, -0.5)
      .add(K::kRX, {1}, {0}, 0.5)  // controlled: copied
      .add(K::kRX, {2}, {}, 1e-11)
      .add(K::kRY, {2}, {}, 1.0, AngleState::kNotNumber)
      .add(K::kRY, {2})
      .add(K::kH, {2});
  const auto plan = merge_rotation_runs(b.table());
  // The spans [start, stop) are: RZ 3 + 4, RX 0.5 - 0.5, the controlled RX, RX 1e-11, the two RY
  // gates with a non-number and an absent angle, then H.
  EXPECT_EQ(plan.starts, (Q{0, 2, 4, 5, 6, 8}));
  EXPECT_EQ(plan.stops, (Q{2, 4, 5, 6, 8, 9}));
  // State 0 marks the copied gates and 1 the kept sum of 7; 2 marks the runs whose sums of 0 and
  // 1e-11 are dropped, and 3 the RY run.
  EXPECT_EQ(plan.states, (std::vector<std::uint8_t>{1, 2, 0, 2, 3, 0}));
  EXPECT_EQ(plan.sums[0], 7.0);
}

TEST(Fusion, ScanFindsPairsRunsAndStopsAtControls) {
  Builder b;
  b.add(K::kH, {0})
      .add(K::kH, {0})  // pair 0-1
      .add(K::kRX, {0}, {}, 0.1)
      .add(K::kH, {1})
      .add(K::kRX, {0}, {}, 0.2)  // rotation run 2, 4 passing over 3
      .add(K::kX, {0}, {1})       // controlled X on the run's qubit ends it
      .add(K::kRX, {0}, {}, 0.3)
      .add(K::kX, {2}, {1})
      .add(K::kX, {2}, {1});  // controlled pair with equal controls
  const auto scan = find_fusion_opportunities(b.table());
  // Kind 0 is a pair and 1 a rotation run; ends are inclusive, and members list each record's
  // gates in order. The RX at 6, after the controlled X, is left alone.
  EXPECT_EQ(scan.kinds, (std::vector<std::uint8_t>{0, 1, 0}));
  EXPECT_EQ(scan.starts, (Q{0, 2, 7}));
  EXPECT_EQ(scan.ends, (Q{1, 4, 8}));
  EXPECT_EQ(scan.members, (Q{0, 1, 2, 4, 7, 8}));
}

TEST(Fusion, InversePairsNeedEqualControls) {
  Builder b;
  b.add(K::kX, {2}, {0, 1}).add(K::kX, {2}, {1, 0}).add(K::kX, {2}, {0}).add(K::kX, {2});
  // Controls {0, 1} and {1, 0} count as equal, but a control against none does not, and a CNOT
  // with its targets reversed is not an inverse.
  EXPECT_TRUE(find_inverse_pair(b.table(), 0).found);
  EXPECT_FALSE(find_inverse_pair(b.table(), 2).found);
  Builder swapped;
  swapped.add(K::kCNOT, {0, 1}).add(K::kCNOT, {1, 0});
  EXPECT_FALSE(find_inverse_pair(swapped.table(), 0).found);
}

TEST(Fusion, PlanReplacesRunsByTheirProduct) {
  Builder b;
  b.add(K::kH, {0}).add(K::kZ, {0}).add(K::kH, {0});                  // = X
  b.add(K::kS, {1}).add(K::kS, {1}).add(K::kS, {1}).add(K::kS, {1});  // = identity
  b.add(K::kH, {2}).add(K::kT, {2});                       // no library gate: members stay
  b.add(K::kRZ, {3}, {}, 0.25).add(K::kRZ, {3}, {}, 0.5);  // rotation sum
  const GateTable table = b.table();
  const auto scan = find_fusion_opportunities(table);
  ASSERT_EQ(scan.size(), 4u);
  const auto request = request_from_scan(table, scan, 0b111);
  const auto plan = plan_fusions(table, request.view());
  // HZH becomes X at gate 0 and SSSS vanishes. HT has no library gate, so gates 7 and 8 stay as
  // copies. The RZ pair becomes one RZ at gate 9 with angle 0.25 + 0.5.
  EXPECT_EQ(plan.applied, (std::vector<std::uint8_t>{1, 1, 0, 1}));
  EXPECT_EQ(plan.sources, (Q{0, 7, 8, 9}));
  EXPECT_EQ(plan.kinds, (std::vector<std::int32_t>{static_cast<std::int32_t>(K::kX), -1, -1,
                                                   static_cast<std::int32_t>(K::kRZ)}));
  EXPECT_EQ(plan.values[3], 0.75);
  EXPECT_EQ(plan.value_kinds[3], static_cast<std::uint8_t>(ValueKind::kAngle));
}

TEST(Fusion, CallerRecordsObeyTheSameRule) {
  Builder b;
  b.add(K::kCNOT, {0, 1}).add(K::kX, {1}).add(K::kCNOT, {0, 1}).add(K::kH, {2}).add(K::kT, {2});
  const GateTable table = b.table();
  // "Cancel inverse gates" over CNOTs with an X between them on qubit 1: not a true pair.
  const Q starts{0, 3}, ends{2, 4}, offsets{0, 1, 2}, qubits{0, 2};
  const std::vector<std::uint8_t> cancel{1, 1};
  // Caller records give starts, ends, per-record qubit lists through offsets, and cancel flags.
  // Neither record holds a true inverse pair, so all five gates are copied.
  const auto plan = plan_fusions(table, {starts, ends, offsets, qubits, cancel});
  EXPECT_EQ(plan.applied, (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(plan.sources, (Q{0, 1, 2, 3, 4}));
  // A record starting before its first member puts the replacement where that member stood.
  Builder later;
  later.add(K::kH, {1}).add(K::kH, {0}).add(K::kZ, {0}).add(K::kH, {0});
  const Q s{0}, e{3}, o{0, 1}, q{0};
  const std::vector<std::uint8_t> no_cancel{0};
  // Gates 1 to 3 on qubit 0 multiply to X, placed at source 1, while the H on qubit 1 at gate 0 is
  // copied.
  const auto moved = plan_fusions(later.table(), {s, e, o, q, no_cancel});
  EXPECT_EQ(moved.sources, (Q{0, 1}));
  EXPECT_EQ(moved.kinds[1], static_cast<std::int32_t>(K::kX));
}

TEST(Fusion, OverlappingRecordsApplyOnce) {
  Builder b;
  b.add(K::kX, {0}).add(K::kX, {0}).add(K::kX, {0});
  const Q starts{0, 1}, ends{1, 2}, offsets{0, 1, 2}, qubits{0, 0};
  const std::vector<std::uint8_t> cancel{1, 1};
  const auto plan = plan_fusions(b.table(), {starts, ends, offsets, qubits, cancel});
  // Largest start first: the pair at 1-2 is taken, the one at 0-1 overlaps it.
  EXPECT_EQ(plan.applied, (std::vector<std::uint8_t>{0, 1}));
  // Only gate 0 remains, since the X gates at 1 and 2 cancel.
  EXPECT_EQ(plan.sources, (Q{0}));
}

TEST(SingleQubit, RecognizesEveryLibraryGateUpToPhase) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> angle(-3.0, 3.0);
  for (int round = 0; round < 200; ++round) {
    for (K kind : {K::kRX, K::kRY, K::kRZ, K::kGPI, K::kGPI2}) {
      const double value = angle(rng);
      // The third argument is false for angle-taking kinds and true for H and T below; a found
      // gate with no value passes true.
      const auto m = *single_qubit_matrix(static_cast<std::int32_t>(kind), value, false);
      const Complex phase = std::polar(1.0, angle(rng));
      const Matrix2 shifted{phase * m[0], phase * m[1], phase * m[2], phase * m[3]};
      // Each random rotation times a random global phase must be recognized as some gate equal up
      // to phase, with its value folded into [-pi, pi].
      const auto found = recognize_library_gate(shifted);
      ASSERT_TRUE(found.has_value());
      const auto back = single_qubit_matrix(static_cast<std::int32_t>(found->kind), found->value,
                                            !found->has_value);
      EXPECT_TRUE(equal_up_to_phase(shifted, *back, 1e-12));
      EXPECT_LE(std::abs(found->value), std::numbers::pi + 1e-12);
    }
  }
  const auto z = single_qubit_matrix(static_cast<std::int32_t>(K::kRZ), std::numbers::pi, false);
  // RZ(pi) is reported as the fixed gate Z rather than as an RZ.
  EXPECT_EQ(recognize_library_gate(*z)->kind, K::kZ);
  // i times the identity counts as the identity.
  EXPECT_TRUE(is_identity_up_to_phase(Matrix2{Complex{0.0, 1.0}, 0.0, 0.0, Complex{0.0, 1.0}}));
  // H T is no library gate.
  const auto ht =
      simulation::multiply(*single_qubit_matrix(static_cast<std::int32_t>(K::kT), 0.0, true),
                           *single_qubit_matrix(static_cast<std::int32_t>(K::kH), 0.0, true));
  EXPECT_FALSE(recognize_library_gate(ht).has_value());
}

TEST(Layering, SpecExampleAndTimes) {
  Builder b;
  b.add(K::kH, {0}).add(K::kH, {1}).add(K::kCNOT, {0, 1}).add(K::kX, {2});
  const GateTable table = b.table();
  const auto layers = asap_layers(table);
  // Layer 0 takes H0, H1 and X2, and the CNOT waits for both H gates, so order is {0, 1, 3, 2},
  // split after three gates.
  EXPECT_EQ(layers.order, (Q{0, 1, 3, 2}));
  EXPECT_EQ(layers.offsets, (Q{0, 3, 4}));
  const auto qubits = layer_qubits(table, layers);
  EXPECT_EQ(qubits.qubits, (Q{0, 1, 2, 0, 1}));
  std::vector<double> times(kGateKindCount, 1.0);
  times[static_cast<std::size_t>(K::kCNOT)] = 2.0;
  // With CNOT at 2.0 and the other kinds at 1.0, the result equals 1 for layer 0 plus 2 for the
  // CNOT layer.
  EXPECT_EQ(execution_time(table, layers, times, 1.0), 3.0);
}

TEST(Layering, MatchesRescanningOnRandomCircuitsWithWildQubits) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 20; ++round) {
    Builder b;
    // Odd rounds shift every qubit by -2^40, and rounds with round % 4 == 1 spread targets 2^30
    // apart, so qubit labels can be negative or huge.
    const std::int64_t base = round % 2 == 0 ? 0 : -(std::int64_t{1} << 40);
    for (int g = 0; g < 150; ++g) {
      const std::int64_t a =
          base + static_cast<std::int64_t>(rng() % 7) * (round % 4 == 1 ? 1 << 30 : 1);
      const std::int64_t c = base + static_cast<std::int64_t>(rng() % 7);
      if (rng() % 3 == 0) {
        // A control is added only when it differs from the target.
        b.add(K::kX, {a}, a == c ? Q{} : Q{c});
      } else {
        b.add(K::kH, {a});
      }
    }
    const GateTable table = b.table();
    const auto layers = asap_layers(table);
    // The rescanning form: each layer takes every remaining gate that meets neither a used nor
    // a closed qubit.
    std::vector<std::size_t> remaining(table.size());
    for (std::size_t g = 0; g < remaining.size(); ++g) remaining[g] = g;
    std::vector<std::int64_t> expected_layer(table.size());
    // A pass puts a gate in the current layer if none of its qubits is used there or closed by a
    // gate deferred earlier in the pass. A deferred gate closes its qubits, so no later gate on
    // them jumps ahead.
    for (std::int64_t layer = 0; !remaining.empty(); ++layer) {
      std::vector<std::int64_t> used, closed;
      std::vector<std::size_t> rest;
      for (const std::size_t g : remaining) {
        Q qs(table.targets_of(g).begin(), table.targets_of(g).end());
        qs.insert(qs.end(), table.controls_of(g).begin(), table.controls_of(g).end());
        bool free = true;
        for (auto q : qs) {
          free = free && std::find(used.begin(), used.end(), q) == used.end() &&
                 std::find(closed.begin(), closed.end(), q) == closed.end();
        }
        (free ? used : closed).insert(free ? used.end() : closed.end(), qs.begin(), qs.end());
        if (free) {
          expected_layer[g] = layer;
        } else {
          rest.push_back(g);
        }
      }
      remaining = rest;
    }
    EXPECT_EQ(layers.layer_of, expected_layer);
  }
}

TEST(Layering, CriticalPathCountsRepeatsAndPrefersTheFirstQubit) {
  Builder b;
  b.add(K::kCCX, {3, 3}).add(K::kX, {1}).add(K::kX, {1}, {3});
  const auto path = critical_path(b.table());
  // Qubits appear in first-touch order. Qubit 3 counts the CCX twice for its repeated target, plus
  // the controlled X, giving 3; qubit 1 counts two X gates, giving 2.
  EXPECT_EQ(path.qubits, (Q{3, 1}));
  EXPECT_EQ(path.lengths, (Q{3, 2}));
  EXPECT_EQ(path.critical, 0);
  // critical is 0, the index of qubit 3, and its chain lists gate 0 once per repeat, then gate 2.
  EXPECT_EQ(path.chain, (Q{0, 0, 2}));
  // An empty table gives critical -1.
  EXPECT_EQ(critical_path(Builder{}.table()).critical, -1);
}

}  // namespace
}  // namespace orvessa::passes
