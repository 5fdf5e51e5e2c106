/*
 * Finds fixed sequences of gate kinds in a gate table and plans rewriting them. TemplateSet stores
 * every pattern in one flat array sliced by pattern_offsets, and check validates that slicing.
 * find_template_matches scans each template separately and groups its match positions with offsets
 * of the same kind. plan_template_rewrite then walks the table once, at each position taking the
 * lowest-numbered template matched there and jumping past it, or else passing the single gate
 * through.
 */
#include "orvessa/passes/templates.hpp"

#include <limits>
#include <stdexcept>
#include <string>

namespace orvessa::passes {

// Template t is patterns[offsets[t], offsets[t + 1]); nothing is bounds-checked here, so t must be
// below size() and the offsets must be ones check() accepts.
std::span<const std::int32_t> TemplateSet::pattern(std::size_t t) const noexcept {
  const auto begin = static_cast<std::size_t>(pattern_offsets[t]);
  const auto end = static_cast<std::size_t>(pattern_offsets[t + 1]);
  return patterns.subspan(begin, end - begin);
}

// Offsets must start at 0, end at the flat pattern length and never decrease; with zero templates
// exactly one offset is still required.
void TemplateSet::check() const {
  const std::size_t n = size();
  if (pattern_offsets.size() != n + 1 || pattern_offsets.front() != 0 ||
      pattern_offsets.back() != static_cast<std::int64_t>(patterns.size())) {
    throw std::invalid_argument("pattern offsets do not fit " + std::to_string(n) +
                                " templates of " + std::to_string(patterns.size()) + " kinds");
  }
  for (std::size_t t = 0; t < n; ++t) {
    if (pattern_offsets[t + 1] < pattern_offsets[t]) {
      throw std::invalid_argument("pattern offsets decrease at template " + std::to_string(t));
    }
  }
}

bool template_occurs(const GateTable& table, const TemplateSet& templates, std::size_t t,
                     std::size_t start) {
  const auto pattern = templates.pattern(t);
  const std::size_t length = pattern.size();
  // An empty pattern never matches, and a pattern that would run past the table's end fails before
  // any gate is read.
  if (length == 0 || start + length > table.size()) return false;
  for (std::size_t k = 0; k < length; ++k) {
    const std::size_t g = start + k;
    if (table.kind(g) != pattern[k] || table.has_controls(g)) return false;
  }
  // Templates flagged single-qubit also need every later gate to act only on the first gate's
  // first target.
  if (templates.single_qubit[t] == 0) return true;
  const auto head = table.targets_of(start);
  if (head.empty()) return false;
  for (std::size_t k = 1; k < length; ++k) {
    if (!table.only_target_is(start + k, head[0])) return false;
  }
  return true;
}

TemplateMatches find_template_matches(const GateTable& table, const TemplateSet& templates) {
  TemplateMatches matches;
  matches.offsets.reserve(templates.size() + 1);
  matches.offsets.push_back(0);
  const std::size_t n = table.size();
  for (std::size_t t = 0; t < templates.size(); ++t) {
    const std::size_t length = templates.pattern(t).size();
    if (length > 0) {
      for (std::size_t i = 0; i + length <= n;) {
        if (template_occurs(table, templates, t, i)) {
          matches.positions.push_back(static_cast<std::int64_t>(i));
          // Matches of one template never overlap: after a hit the scan resumes past it, so
          // pattern A A over A A A matches only at 0.
          i += length;
        } else {
          ++i;
        }
      }
    }
    matches.offsets.push_back(static_cast<std::int64_t>(matches.positions.size()));
  }
  return matches;
}

TemplatePlan plan_template_rewrite(const GateTable& table, const TemplateSet& templates,
                                   const TemplateMatches& matches) {
  const std::size_t n = table.size();
  // The earliest template recorded at each position.
  constexpr std::int32_t kNone = std::numeric_limits<std::int32_t>::max();
  std::vector<std::int32_t> first(n, kNone);
  // Templates are written from last to first, so lower indices overwrite higher ones and the
  // earliest template wins at each position.
  for (std::size_t t = templates.size(); t-- > 0;) {
    const auto begin = static_cast<std::size_t>(matches.offsets[t]);
    const auto end = static_cast<std::size_t>(matches.offsets[t + 1]);
    for (std::size_t m = begin; m < end; ++m) {
      first[static_cast<std::size_t>(matches.positions[m])] = static_cast<std::int32_t>(t);
    }
  }
  TemplatePlan plan;
  plan.sources.reserve(n);
  plan.templates.reserve(n);
  for (std::size_t i = 0; i < n;) {
    plan.sources.push_back(static_cast<std::int64_t>(i));
    // Positions inside a match already taken are skipped by the jump, so a match starting there is
    // ignored even if it was recorded.
    if (first[i] == kNone) {
      plan.templates.push_back(-1);
      ++i;
    } else {
      plan.templates.push_back(first[i]);
      i += templates.pattern(static_cast<std::size_t>(first[i])).size();
    }
  }
  return plan;
}

}  // namespace orvessa::passes
