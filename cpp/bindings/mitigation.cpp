// Error mitigation: counts maps and probability vectors, quasi-probability draws.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "arrays.hpp"
#include "bindings.hpp"
#include "orvessa/mitigation/quasi_sampling.hpp"
#include "orvessa/mitigation/readout.hpp"

namespace orvessa::bindings {
namespace {

using IntVector = In<std::int64_t, nb::ndim<1>>;

// Views of the keys of a counts map; the map keeps the strings alive for the call.
std::vector<std::string_view> key_views(const nb::list& keys) {
  // The vector is sized up front from the list length, so it holds exactly one view per key, in
  // list order.
  std::vector<std::string_view> views;
  views.reserve(keys.size());
  for (nb::handle key : keys) {
    // Keys are checked before any view is taken, and the error message quotes the key's repr.
    if (!nb::isinstance<nb::str>(key)) {
      throw nb::type_error(
          ("counts key " + std::string(nb::repr(key).c_str()) + " is not a bit string").c_str());
    }
    Py_ssize_t size = 0;
    // The returned buffer is the UTF-8 form held by the str object itself, and size counts bytes
    // rather than characters. A non-ASCII key can therefore yield more bytes than it has
    // characters.
    const char* data = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
    // A null result means the key could not be encoded and a Python error is pending; python_error
    // re-raises that error.
    if (data == nullptr) throw nb::python_error();
    views.emplace_back(data, static_cast<std::size_t>(size));
  }
  return views;
}

}  // namespace

// Each binding turns its arguments into spans or string views while the GIL is held. It releases
// the GIL only around the engine call, and builds the Python results after the GIL is back.
void bind_mitigation(nb::module_ m) {
  m.def(
      "counts_by_index",
      [](nb::list keys, RealVector counts, int n_qubits) {
        // The views are collected before the release because reading str objects needs the GIL.
        // The engine then sees only views and a span.
        const auto views = key_views(keys);
        std::vector<double> totals;
        {
          nb::gil_scoped_release release;
          // counts reaches the engine as a span made from its data pointer and first-axis length,
          // with no copy.
          totals = mitigation::counts_by_index(views, {counts.data(), counts.shape(0)}, n_qubits);
        }
        // The length is read before the move, because totals is left moved-from once from_vector
        // takes it.
        const std::size_t n = totals.size();
        return from_vector(std::move(totals), {n});
      },
      nb::arg("keys"), nb::arg("counts"), nb::arg("n_qubits"),
      "Counts summed per basis index (keys read in base 2, qubit 0 last).");

  m.def(
      "zero_reading_weight",
      [](nb::list keys, RealVector counts, int qubit) {
        const auto views = key_views(keys);
        // The guard lives until the lambda returns, so the engine call runs without the GIL. The
        // returned value becomes a Python object only after the lambda has exited and the GIL is
        // held again.
        nb::gil_scoped_release release;
        return mitigation::zero_reading_weight(views, {counts.data(), counts.shape(0)}, qubit);
      },
      nb::arg("keys"), nb::arg("counts"), nb::arg("qubit"),
      "Counts of the keys whose character qubit+1 from the end is '0'.");

  m.def(
      "counts_from_probabilities",
      [](RealVector probabilities, std::int64_t shots, int n_qubits) {
        // found holds two parallel vectors, and the loop below pairs first[i] with second[i].
        std::pair<std::vector<std::string>, std::vector<std::int64_t>> found;
        {
          nb::gil_scoped_release release;
          found = mitigation::counts_from_probabilities(
              {probabilities.data(), probabilities.shape(0)}, shots, n_qubits);
        }
        // The dict is filled only after the release block ends, since making str and int objects
        // needs the GIL. A key repeated in found.first would keep its last count.
        nb::dict counts;
        for (std::size_t i = 0; i < found.first.size(); ++i) {
          counts[nb::str(found.first[i].data(), found.first[i].size())] = nb::int_(found.second[i]);
        }
        return counts;
      },
      nb::arg("probabilities"), nb::arg("shots"), nb::arg("n_qubits"),
      "{key: int(p * shots)} for the entries above 1e-10, keys padded to n_qubits characters.");

  m.def(
      "draw_operations",
      [](RealMatrix uniforms, IntVector offsets, RealVector cdfs, RealVector op_weights) {
        mitigation::Draws draws;
        // uniforms is a samples × gates matrix. For example, shape (1000, 5) reaches the engine as
        // one flat span of 5000 values, and the engine is told there are 1000 samples.
        const auto samples = static_cast<std::int64_t>(uniforms.shape(0));
        const std::size_t gates = uniforms.shape(1);
        {
          nb::gil_scoped_release release;
          draws = mitigation::draw_operations({uniforms.data(), uniforms.shape(0) * gates}, samples,
                                              {offsets.data(), offsets.shape(0)},
                                              {cdfs.data(), cdfs.shape(0)},
                                              {op_weights.data(), op_weights.shape(0)});
        }
        // The sample count is cast back to size_t for the output shapes. In the (1000, 5) example,
        // choices leaves as a 1000 × 5 array and weights as 1000 values.
        const auto rows = static_cast<std::size_t>(samples);
        return std::make_pair(from_vector(std::move(draws.choices), {rows, gates}),
                              from_vector(std::move(draws.weights), {rows}));
      },
      nb::arg("uniforms"), nb::arg("offsets"), nb::arg("cdfs"), nb::arg("op_weights"),
      "(operation drawn per sample and gate, weight per sample) from a block of uniforms.");
}

}  // namespace orvessa::bindings
