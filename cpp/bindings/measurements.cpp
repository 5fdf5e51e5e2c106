// Measurements on states: probabilities, sampled counts and their text, Pauli expectations and
// fidelity matrices.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arrays.hpp"
#include "bindings.hpp"
#include "orvessa/simulation/batch.hpp"
#include "orvessa/simulation/expectation.hpp"
#include "orvessa/simulation/sampling.hpp"

namespace orvessa::bindings {
namespace {

using UInt64Vector = In<std::uint64_t, nb::ndim<1>>;
using SampleResult = std::pair<Out<std::uint64_t>, Out<std::int64_t>>;

// With no qubits given, the full distribution is returned. A given list, even an empty one, asks
// for the marginal over exactly those qubits.
std::vector<double> distribution(ConstStateView state,
                                 const std::optional<std::vector<int>>& qubits) {
  return qubits ? simulation::marginal_probabilities(state, *qubits)
                : simulation::probabilities(state);
}

// Both arrays take their length from outcomes; the two vectors are moved, not copied.
SampleResult export_samples(simulation::SampledCounts&& sampled) {
  const std::size_t n = sampled.outcomes.size();
  return {from_vector(std::move(sampled.outcomes), {n}),
          from_vector(std::move(sampled.counts), {n})};
}

// Every Pauli string is parsed before any computation, with the GIL still held, so a parse error
// reaches Python before the GIL is released.
std::vector<simulation::PauliTerm> parse_all(const std::vector<std::string>& paulis) {
  std::vector<simulation::PauliTerm> terms;
  terms.reserve(paulis.size());
  for (const auto& text : paulis) terms.push_back(simulation::parse_pauli(text));
  return terms;
}

}  // namespace

void bind_measurements(nb::module_ m) {
  m.def(
      "probabilities",
      [](ComplexVector state, std::optional<std::vector<int>> qubits) {
        // The view is taken while the GIL is held. It refers to the state argument's buffer, which
        // stays alive for the whole call.
        const auto view = view_of(state);
        std::vector<double> probs;
        {
          // The GIL is released only around the C++ work. The result is wrapped into an array
          // after the GIL is taken back at the end of the block.
          nb::gil_scoped_release release;
          probs = distribution(view, qubits);
        }
        const std::size_t n = probs.size();
        return from_vector(std::move(probs), {n});
      },
      nb::arg("state"), nb::arg("qubits") = nb::none(),
      "Probabilities of all basis states, or the marginal of the listed qubits (bit i of the "
      "index is qubits[i]).");

  m.def(
      "sample_counts",
      [](RealVector weights, std::int64_t shots, std::uint64_t seed) {
        simulation::SampledCounts sampled;
        {
          nb::gil_scoped_release release;
          // weights is read in place through a span over its buffer.
          sampled = simulation::sample_counts({weights.data(), weights.shape(0)}, shots, seed);
        }
        return export_samples(std::move(sampled));
      },
      nb::arg("weights"), nb::arg("shots"), nb::arg("seed"),
      "Counts of `shots` draws: (outcomes ascending, counts).");

  m.def(
      "sample_state",
      [](ComplexVector state, std::int64_t shots, std::uint64_t seed,
         std::optional<std::vector<int>> qubits) {
        const auto view = view_of(state);
        simulation::SampledCounts sampled;
        {
          nb::gil_scoped_release release;
          // Computing the probabilities and drawing the samples both happen inside a single GIL
          // release.
          const auto probs = distribution(view, qubits);
          sampled = simulation::sample_counts(probs, shots, seed);
        }
        return export_samples(std::move(sampled));
      },
      nb::arg("state"), nb::arg("shots"), nb::arg("seed"), nb::arg("qubits") = nb::none(),
      "Measures all or the listed qubits `shots` times: (outcomes ascending, counts).");

  m.def(
      "format_outcomes",
      [](UInt64Vector outcomes, int n_bits, bool qubit0_first) {
        // The formatted text is one contiguous string of n_bits characters per outcome. For
        // example, n_bits 3 with two outcomes gives six characters, cut at positions 0 and 3.
        const std::string text = simulation::format_outcomes(
            {outcomes.data(), outcomes.shape(0)}, n_bits,
            qubit0_first ? simulation::BitOrder::kQubit0First : simulation::BitOrder::kQubit0Last);
        nb::list out;
        for (std::size_t k = 0; k < outcomes.shape(0); ++k) {
          out.append(nb::str(text.data() + k * static_cast<std::size_t>(n_bits),
                             static_cast<std::size_t>(n_bits)));
        }
        return out;
      },
      nb::arg("outcomes"), nb::arg("n_bits"), nb::arg("qubit0_first"),
      "Outcome indices as bit strings, qubit 0 first (character i is bit i) or last.");

  m.def(
      "pauli_expectations",
      [](nb::ndarray<const Complex, nb::c_contig, nb::device::cpu> states,
         const std::vector<std::string>& paulis) {
        // A 1-D array is a single state; the rows of a 2-D array are separate states of equal
        // length.
        if (states.ndim() != 1 && states.ndim() != 2) {
          throw std::invalid_argument("states must be one state or a 2-D batch of states");
        }
        const bool batch = states.ndim() == 2;
        const std::size_t rows = batch ? states.shape(0) : 1;
        const std::size_t length = batch ? states.shape(1) : states.shape(0);
        const int n = qubits_of_length(length, "state");
        const auto terms = parse_all(paulis);
        std::vector<double> values;
        {
          nb::gil_scoped_release release;
          // The values come back row-major: one row per state, one column per Pauli term.
          values = simulation::batch_expectations(states.data(), rows, n, terms);
        }
        const std::size_t n_terms = terms.size();
        // A single state gives a 1-D array of n_terms values; a batch gives rows × n_terms.
        return batch ? from_vector(std::move(values), {rows, n_terms})
                     : from_vector(std::move(values), {n_terms});
      },
      nb::arg("states"), nb::arg("paulis"),
      "<P> for every Pauli string (character q acts on qubit q), per state of a batch.");

  m.def(
      "pauli_sum_expectation",
      [](ComplexVector state, const std::vector<std::string>& paulis, RealVector coefficients) {
        const auto view = view_of(state);
        const auto terms = parse_all(paulis);
        // The release lasts to the end of the lambda; the returned double needs no GIL to be
        // converted afterwards.
        nb::gil_scoped_release release;
        return simulation::pauli_sum_expectation(view, terms,
                                                 {coefficients.data(), coefficients.shape(0)});
      },
      nb::arg("state"), nb::arg("paulis"), nb::arg("coefficients"),
      "sum_t coefficients[t] <P_t> without building a matrix.");

  m.def(
      "fidelity_matrix",
      [](ComplexMatrix a, ComplexMatrix b) {
        // Both batches must have the same state length, while their row counts may differ. For
        // example, 2 and 3 states give a 2 × 3 matrix.
        if (a.shape(1) != b.shape(1)) {
          throw std::invalid_argument("state batches of lengths " + std::to_string(a.shape(1)) +
                                      " and " + std::to_string(b.shape(1)));
        }
        const std::size_t rows = a.shape(0), cols = b.shape(0);
        std::vector<double> out(rows * cols);
        {
          nb::gil_scoped_release release;
          simulation::fidelity_matrix(a.data(), rows, b.data(), cols, a.shape(1), out.data());
        }
        return from_vector(std::move(out), {rows, cols});
      },
      nb::arg("a"), nb::arg("b"), "|<a_i|b_j>|^2 for two batches of states (rows).");
}

}  // namespace orvessa::bindings
