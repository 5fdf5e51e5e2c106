// Circuit optimization passes: one packed gate table per call, the scans and plans of template
// matching, rotation merging and gate fusion, and the parallel-layer analyses.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/tuple.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "arrays.hpp"
#include "bindings.hpp"
#include "gate_records.hpp"
#include "orvessa/passes/fusion.hpp"
#include "orvessa/passes/gate_table.hpp"
#include "orvessa/passes/layering.hpp"
#include "orvessa/passes/rotation_runs.hpp"
#include "orvessa/passes/templates.hpp"

namespace orvessa::bindings {
namespace {

using Int32Vector = In<std::int32_t, nb::ndim<1>>;
using Int64Vector = In<std::int64_t, nb::ndim<1>>;
using ByteVector = In<std::uint8_t, nb::ndim<1>>;

// span_of gives a read-only view of a 1-D input array from its data pointer and first-axis length.
// The array is not copied, so it has to outlive the span. The lambda parameters keep it alive for
// the whole call.
template <class T, class Array>
std::span<const T> span_of(const Array& array) {
  return {array.data(), array.shape(0)};
}

// The size is read before the move, because the vector is left moved-from once from_vector takes
// its storage.
template <class T>
Out<T> array_of(std::vector<T>&& values) {
  const std::size_t size = values.size();
  return from_vector(std::move(values), {size});
}

// The returned set holds spans into the three argument arrays, so it must not outlive them.
// check() runs before the set is handed back, and so before any engine call sees it.
passes::TemplateSet template_set(const Int32Vector& patterns, const Int64Vector& offsets,
                                 const ByteVector& single_qubit) {
  passes::TemplateSet set{span_of<std::int32_t>(patterns), span_of<std::int64_t>(offsets),
                          span_of<std::uint8_t>(single_qubit)};
  set.check();
  return set;
}

// plan_arrays moves the eight plan fields into eight 1-D arrays, in the order the fusion_plan
// docstring lists. fusion_plan and fuse_found both return this tuple, so reordering it changes
// both results.
auto plan_arrays(passes::FusionPlan&& plan) {
  return std::make_tuple(array_of(std::move(plan.sources)), array_of(std::move(plan.kinds)),
                         array_of(std::move(plan.values)), array_of(std::move(plan.value_kinds)),
                         array_of(std::move(plan.opportunities)),
                         array_of(std::move(plan.member_offsets)),
                         array_of(std::move(plan.members)), array_of(std::move(plan.applied)));
}

}  // namespace

void bind_passes(nb::module_ m) {
  // These constants let Python build kind codes that match the engine's. Codes 0 to
  // GATE_KIND_COUNT - 1 are the known kinds, and UNKNOWN_KIND stands for any other kind.
  m.attr("GATE_KIND_COUNT") = passes::kGateKindCount;
  m.attr("UNKNOWN_KIND") = passes::kUnknownKind;

  m.def(
      "template_matches",
      [](const PackedTable& packed, Int32Vector patterns, Int64Vector offsets,
         ByteVector single_qubit) {
        // The table view and the template set are both made with the GIL held. Only engine work on
        // these views runs inside the release block.
        const auto table = packed.view();
        const auto set = template_set(patterns, offsets, single_qubit);
        passes::TemplateMatches matches;
        {
          nb::gil_scoped_release release;
          matches = passes::find_template_matches(table, set);
        }
        return std::make_tuple(array_of(std::move(matches.positions)),
                               array_of(std::move(matches.offsets)));
      },
      nb::arg("table"), nb::arg("patterns"), nb::arg("pattern_offsets"), nb::arg("single_qubit"),
      "Matches of each template in order: (positions, offsets per template).");

  m.def(
      "template_rewrite",
      [](const PackedTable& packed, Int32Vector patterns, Int64Vector offsets,
         ByteVector single_qubit) {
        const auto table = packed.view();
        const auto set = template_set(patterns, offsets, single_qubit);
        passes::TemplateMatches matches;
        passes::TemplatePlan plan;
        {
          nb::gil_scoped_release release;
          // The rewrite plan is built from the matches just found, so the two calls must stay in
          // this order. Both run inside one release.
          matches = passes::find_template_matches(table, set);
          plan = passes::plan_template_rewrite(table, set, matches);
        }
        // Only the match positions are returned here, and the per-template offsets are dropped.
        // Entry k of sources pairs with entry k of templates.
        return std::make_tuple(array_of(std::move(matches.positions)),
                               array_of(std::move(plan.sources)),
                               array_of(std::move(plan.templates)));
      },
      nb::arg("table"), nb::arg("patterns"), nb::arg("pattern_offsets"), nb::arg("single_qubit"),
      "(match positions, plan sources, plan templates): entry k copies gate sources[k] when its "
      "template is -1, else puts that template's replacement on gate sources[k]'s targets.");

  m.def(
      "merge_rotation_runs",
      [](const PackedTable& packed) {
        // Rotation merging takes its table from with_angles() rather than view(), as every fusion
        // entry below does.
        const auto table = packed.with_angles();
        passes::RotationMergePlan plan;
        {
          nb::gil_scoped_release release;
          plan = passes::merge_rotation_runs(table);
        }
        return std::make_tuple(array_of(std::move(plan.starts)), array_of(std::move(plan.stops)),
                               array_of(std::move(plan.states)), array_of(std::move(plan.sums)));
      },
      nb::arg("table"),
      "(starts, stops, states, sums): 0 copy, 1 one rotation by the sum, 2 dropped, 3 the "
      "caller sums.");

  m.def(
      "fusion_opportunities",
      [](const PackedTable& packed) {
        const auto table = packed.with_angles();
        passes::FusionScan scan;
        {
          nb::gil_scoped_release release;
          scan = passes::find_fusion_opportunities(table);
        }
        return std::make_tuple(array_of(std::move(scan.kinds)), array_of(std::move(scan.starts)),
                               array_of(std::move(scan.ends)), array_of(std::move(scan.qubits)),
                               array_of(std::move(scan.member_offsets)),
                               array_of(std::move(scan.members)));
      },
      nb::arg("table"),
      "(kinds: 0 pair, 1 rotation run, 2 single-qubit run; starts; ends; qubits; member "
      "offsets; members).");

  m.def(
      "fusion_finder",
      [](const PackedTable& packed, int finder, std::int64_t start) {
        const auto table = packed.with_angles();
        passes::FoundRun run;
        // A negative start skips the finder switch entirely, and the default FoundRun is returned
        // as it is. The finder code is therefore checked only for start >= 0, so an unknown finder
        // with a negative start raises nothing.
        if (start >= 0) {
          const auto at = static_cast<std::size_t>(start);
          switch (finder) {
            case 0:
              run = passes::find_inverse_pair(table, at);
              break;
            case 1:
              run = passes::find_rotation_run(table, at);
              break;
            case 2:
              run = passes::find_single_qubit_run(table, at);
              break;
            default:
              // This lambda never releases the GIL, so the exception is thrown with it held.
              // nanobind turns std::invalid_argument into a Python ValueError.
              throw std::invalid_argument("unknown fusion finder " + std::to_string(finder));
          }
        }
        return std::make_tuple(run.found, run.qubit, array_of(std::move(run.members)));
      },
      nb::arg("table"), nb::arg("finder"), nb::arg("start"),
      "One finder (0 inverse pair, 1 rotation run, 2 single-qubit run) at one position: "
      "(found, qubit, members).");

  m.def(
      "fusion_plan",
      [](const PackedTable& packed, Int64Vector starts, Int64Vector ends, Int64Vector qubit_offsets,
         Int64Vector qubits, ByteVector cancel_inverse) {
        const auto table = packed.with_angles();
        // The request holds spans into the five argument arrays. It is checked before the release,
        // so its rules are tested before plan_fusions runs.
        const passes::FusionRequest request{
            span_of<std::int64_t>(starts), span_of<std::int64_t>(ends),
            span_of<std::int64_t>(qubit_offsets), span_of<std::int64_t>(qubits),
            span_of<std::uint8_t>(cancel_inverse)};
        request.check();
        passes::FusionPlan plan;
        {
          nb::gil_scoped_release release;
          plan = passes::plan_fusions(table, request);
        }
        return plan_arrays(std::move(plan));
      },
      nb::arg("table"), nb::arg("starts"), nb::arg("ends"), nb::arg("qubit_offsets"),
      nb::arg("qubits"), nb::arg("cancel_inverse"),
      "(sources, kinds, values, value kinds, opportunities, member offsets, members, applied).");

  m.def(
      "fuse_found",
      [](const PackedTable& packed, std::uint8_t kind_mask) {
        const auto table = packed.with_angles();
        std::size_t selected = 0;
        passes::FusionPlan plan;
        {
          nb::gil_scoped_release release;
          // Scanning, selecting and planning all run in one release block. The request made by
          // request_from_scan holds its own vectors, and request.view() lends plan_fusions spans
          // into them, which stay valid until the block ends.
          const auto scan = passes::find_fusion_opportunities(table);
          const auto request = passes::request_from_scan(table, scan, kind_mask);
          // The count is one per selected opportunity. For example, with kind_mask 0b011, pairs
          // (kind 0) and rotation runs (kind 1) are kept, and single-qubit runs (kind 2) are
          // skipped.
          selected = request.starts.size();
          plan = passes::plan_fusions(table, request.view());
        }
        // The result is nested as (count, the eight-array tuple from plan_arrays).
        return std::make_tuple(selected, plan_arrays(std::move(plan)));
      },
      nb::arg("table"), nb::arg("kind_mask"),
      "The scan's opportunities of the kinds in the mask (bit k: kind k), applied: (count, plan).");

  m.def(
      "parallel_layers",
      [](const PackedTable& packed) {
        const auto table = packed.view();
        passes::Layers layers;
        passes::LayerQubits qubits;
        {
          nb::gil_scoped_release release;
          layers = passes::asap_layers(table);
          // layer_qubits reads the layers just computed, so it must run after asap_layers.
          qubits = passes::layer_qubits(table, layers);
        }
        return std::make_tuple(
            array_of(std::move(layers.order)), array_of(std::move(layers.offsets)),
            array_of(std::move(qubits.offsets)), array_of(std::move(qubits.qubits)));
      },
      nb::arg("table"),
      "(order, layer offsets, qubit offsets, qubits): gates layer by layer and each layer's "
      "qubits, ascending.");

  m.def(
      "schedule",
      [](const PackedTable& packed) {
        const auto table = packed.view();
        passes::Layers layers;
        {
          nb::gil_scoped_release release;
          // schedule computes the same ASAP layers as parallel_layers but leaves out the per-layer
          // qubit lists.
          layers = passes::asap_layers(table);
        }
        return std::make_tuple(array_of(std::move(layers.order)),
                               array_of(std::move(layers.offsets)));
      },
      nb::arg("table"), "(order, layer offsets) of the as-soon-as-possible layers.");

  m.def(
      "execution_time",
      [](const PackedTable& packed, RealVector kind_times, double unknown_time) {
        const auto table = packed.view();
        nb::gil_scoped_release release;
        // The layers are built inline while the GIL is released. For example, two layers whose
        // slowest gates take 2 and 5 give a time of 7. The double result becomes a Python float
        // after the lambda returns.
        return passes::execution_time(table, passes::asap_layers(table),
                                      span_of<double>(kind_times), unknown_time);
      },
      nb::arg("table"), nb::arg("kind_times"), nb::arg("unknown_time") = 1.0,
      "Sum over the layers of the largest gate time in each.");

  m.def(
      "critical_path",
      [](const PackedTable& packed) {
        const auto table = packed.view();
        passes::CriticalPath path;
        {
          nb::gil_scoped_release release;
          path = passes::critical_path(table);
        }
        // path.critical is returned as a plain integer rather than an array, and it is -1 when
        // there is no critical qubit.
        return std::make_tuple(array_of(std::move(path.qubits)), array_of(std::move(path.lengths)),
                               path.critical, array_of(std::move(path.chain)));
      },
      nb::arg("table"),
      "(qubits in first-appearance order, chain lengths, position of the critical qubit or -1, "
      "its chain).");
}

}  // namespace orvessa::bindings
