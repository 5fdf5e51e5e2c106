#pragma once
// Template matching: runs of list-adjacent gates whose kinds form a pattern, found template by
// template in one forward scan each, and the one-pass rewrite that applies them.
//
// A gate with controls never takes part in a match: the patterns name plain kinds, and the
// rewrites (H H = 1, S S = Z, X Z X = Z, ...) hold only up to a global phase, which a control
// would turn into a relative one.

#include <cstdint>
#include <span>
#include <vector>

#include "orvessa/passes/gate_table.hpp"

namespace orvessa::passes {

// The templates in list order: pattern kinds flattened with offsets, and per template whether its
// run must lie on one qubit (every gate after the first has one target, the first gate's first).
struct TemplateSet {
  std::span<const std::int32_t> patterns;
  std::span<const std::int64_t> pattern_offsets;  // size() + 1 entries
  std::span<const std::uint8_t> single_qubit;

  std::size_t size() const noexcept { return single_qubit.size(); }
  std::span<const std::int32_t> pattern(std::size_t t) const noexcept;
  // Throws std::invalid_argument unless the offsets fit the pattern column.
  void check() const;
};

// Whether template `t` occurs at `start`. An empty pattern never occurs (the scan could not move
// past it), nor does a one-qubit pattern whose first gate has no target.
bool template_occurs(const GateTable& table, const TemplateSet& templates, std::size_t t,
                     std::size_t start);

struct TemplateMatches {
  std::vector<std::int64_t> positions;  // ascending and non-overlapping within one template
  std::vector<std::int64_t> offsets;    // templates.size() + 1 entries into `positions`
};

// For each template in order, scanning from 0: a match is recorded and the scan jumps past it.
TemplateMatches find_template_matches(const GateTable& table, const TemplateSet& templates);

// The rewritten list, entry by entry: `templates[k]` is -1 for a copy of gate `sources[k]`, else
// the template whose replacement kinds go on the targets of gate `sources[k]`, the first gate of
// the applied match. At each position the earliest template with a recorded match there wins, and
// a match starting inside an applied one is not applied.
struct TemplatePlan {
  std::vector<std::int64_t> sources;
  std::vector<std::int32_t> templates;
};

TemplatePlan plan_template_rewrite(const GateTable& table, const TemplateSet& templates,
                                   const TemplateMatches& matches);

}  // namespace orvessa::passes
