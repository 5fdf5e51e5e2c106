// The mock backend's per-shot sampler.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>

#include <cstdint>
#include <string>
#include <utility>

#include "bindings.hpp"
#include "orvessa/simulation/mock_sampler.hpp"
#include "orvessa/simulation/outcome_table.hpp"

namespace nb = nanobind;

namespace orvessa::bindings {
namespace {

using Int64Array = nb::ndarray<nb::numpy, std::int64_t, nb::ndim<1>>;

// Hands an outcome table to Python as (concatenated bit strings, counts array); the counts
// buffer is moved into a capsule so NumPy reads it without a copy.
std::pair<nb::bytes, Int64Array> export_outcomes(simulation::OutcomeTable&& table) {
  auto* counts = new std::vector<std::int64_t>(table.counts());
  nb::capsule owner(counts,
                    [](void* p) noexcept { delete static_cast<std::vector<std::int64_t>*>(p); });
  std::string bits = table.bitstrings();
  return {nb::bytes(bits.data(), bits.size()), Int64Array(counts->data(), {counts->size()}, owner)};
}

}  // namespace

void bind_mock_sampler(nb::module_ m) {
  m.def(
      "sample_mock_outcomes",
      [](int n_bits, bool entangling, double noise_level, std::int64_t shots, std::uint64_t seed) {
        simulation::OutcomeTable table(0);
        {
          nb::gil_scoped_release release;
          table = simulation::sample_mock_outcomes({n_bits, entangling, noise_level, shots}, seed);
        }
        return export_outcomes(std::move(table));
      },
      nb::arg("n_bits"), nb::arg("entangling"), nb::arg("noise_level"), nb::arg("shots"),
      nb::arg("seed"),
      "Mock-backend outcomes: (bit strings joined, counts in first-appearance order).");
}

}  // namespace orvessa::bindings
