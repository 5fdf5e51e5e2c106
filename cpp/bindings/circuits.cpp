// Circuits and their states: the compact circuit form, simulation in place or into a new
// array, batches over parameter vectors and full unitaries.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "arrays.hpp"
#include "bindings.hpp"
#include "orvessa/simulation/batch.hpp"
#include "orvessa/simulation/block_plan.hpp"
#include "orvessa/simulation/circuit.hpp"
#include "orvessa/simulation/fuser.hpp"
#include "orvessa/simulation/simulator.hpp"
#include "orvessa/simulation/unitary.hpp"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace orvessa::bindings {
namespace {

using simulation::Circuit;

using Int32Vector = In<std::int32_t, nb::ndim<1>>;
using Int64Vector = In<std::int64_t, nb::ndim<1>>;

// Binds the Circuit class and the engine's simulation entry points. make_circuit checks the
// parallel per-op arrays and builds ops whose qubit lists come from offset ranges into one flat
// qubit array, controls first, and params_of turns an optional parameter vector into a span that
// is empty when absent. Each simulation binding prepares its inputs with the GIL held, runs the
// engine with it released, then hands the engine's buffer to NumPy through from_states.
// time_sweeps runs the fused, blocked plan stage by stage and reports each stage's ops and time,
// and the thread functions set or read OpenMP's thread count.
Circuit make_circuit(int n_qubits, Int32Vector codes, Int64Vector qubit_offsets, Int32Vector qubits,
                     Int32Vector control_counts, RealVector angles, Int32Vector param_slots) {
  const std::size_t n_ops = codes.shape(0);
  // Every array has one entry per op except qubit_offsets, which has one more, so op k owns
  // qubits[offsets[k]:offsets[k+1]].
  if (qubit_offsets.shape(0) != n_ops + 1 || control_counts.shape(0) != n_ops ||
      angles.shape(0) != n_ops || param_slots.shape(0) != n_ops) {
    throw std::invalid_argument("circuit arrays disagree on the number of ops");
  }
  Circuit circuit(n_qubits);
  const auto n_qubit_entries = static_cast<std::int64_t>(qubits.shape(0));
  for (std::size_t k = 0; k < n_ops; ++k) {
    const std::int64_t begin = qubit_offsets(k), end = qubit_offsets(k + 1);
    const std::int32_t n_controls = control_counts(k);
    // With offsets [0, 2, 3] and control counts [1, 0], op 0 takes qubits[0] as control and
    // qubits[1] as target, and op 1 takes qubits[2] as target; negative, backward or overlong
    // ranges, and more controls than qubits, are rejected.
    if (begin < 0 || end < begin || end > n_qubit_entries || n_controls < 0 ||
        n_controls > end - begin) {
      throw std::invalid_argument("op " + std::to_string(k) + " has an invalid qubit range");
    }
    simulation::Op op;
    op.code = static_cast<simulation::OpCode>(codes(k));
    for (std::int64_t i = begin; i < end; ++i) {
      // The first n_controls entries of the range are controls, the rest targets.
      auto& list = i - begin < n_controls ? op.controls : op.targets;
      list.push_back(qubits(static_cast<std::size_t>(i)));
    }
    op.angle = angles(k);
    op.param = param_slots(k);
    circuit.add(std::move(op));
  }
  return circuit;
}

// An absent vector gives an empty span; a present one is viewed in place, so the caller's array
// must outlive the span's use.
std::span<const double> params_of(const std::optional<RealVector>& params) {
  if (!params) return {};
  return {params->data(), params->shape(0)};
}

}  // namespace

void bind_circuits(nb::module_ m) {
  // Row k: (name, arity, parameterised) of op code k.
  nb::list facts;
  // OP_FACTS[k] describes op code k, so its rows follow kOpFacts' order.
  for (const simulation::OpFacts& row : simulation::kOpFacts) {
    facts.append(
        nb::make_tuple(nb::str(row.name.data(), row.name.size()), row.arity, row.parameterised));
  }
  m.attr("OP_FACTS") = nb::tuple(facts);
  m.attr("MAX_QUBITS") = kMaxQubits;
  m.attr("MAX_UNITARY_QUBITS") = simulation::kMaxUnitaryQubits;

  nb::class_<Circuit>(m, "Circuit",
                      "Compact circuit: op codes, qubits (controls first), angles, parameter "
                      "slots (-1: the fixed angle).")
      .def(nb::new_(&make_circuit), nb::arg("n_qubits"), nb::arg("codes"), nb::arg("qubit_offsets"),
           nb::arg("qubits"), nb::arg("control_counts"), nb::arg("angles"), nb::arg("param_slots"))
      .def_prop_ro("n_qubits", &Circuit::n_qubits)
      .def_prop_ro("n_params", &Circuit::n_params)
      .def("__len__", [](const Circuit& c) { return c.ops().size(); });

  m.def(
      "simulate",
      [](const Circuit& circuit, std::optional<RealVector> params, bool fuse, int block_qubits) {
        const auto values = params_of(params);
        simulation::StateVector state(circuit.n_qubits());
        {
          nb::gil_scoped_release release;
          simulation::set_zero_state(state.view());
          simulation::apply_circuit(state.view(), circuit, values, {fuse, block_qubits});
        }
        const std::size_t size = state.size();
        // from_states takes the buffer out of state, and the capsule frees it with release_buffer
        // when NumPy drops the array.
        return from_states(std::move(state), {size});
      },
      nb::arg("circuit"), nb::arg("params") = nb::none(), nb::arg("fuse") = true,
      nb::arg("block_qubits") = simulation::kDefaultBlockQubits,
      "The circuit's state from |0...0> as a new complex128 array.");

  // noconvert on state makes a non-complex128 or non-contiguous array raise TypeError instead of
  // being converted to a temporary copy whose updates the caller would never see.
  m.def(
      "apply_circuit",
      [](nb::ndarray<Complex, nb::ndim<1>, nb::c_contig, nb::device::cpu> state,
         const Circuit& circuit, std::optional<RealVector> params) {
        // The state's length must be a power of two; 8 amplitudes give n = 3.
        const int n = qubits_of_length(state.shape(0), "state");
        const auto values = params_of(params);
        nb::gil_scoped_release release;
        simulation::apply_circuit({state.data(), n}, circuit, values);
      },
      nb::arg("state").noconvert(), nb::arg("circuit"), nb::arg("params") = nb::none(),
      "Applies the circuit in place to a C-contiguous complex128 state.");

  m.def(
      "batch_states",
      [](const Circuit& circuit, RealMatrix params) {
        const std::size_t rows = params.shape(0), length = params.shape(1);
        std::optional<simulation::StateVector> states;
        {
          nb::gil_scoped_release release;
          // The table is read row-major: row r's parameters are params[r * length : (r + 1) *
          // length].
          states.emplace(simulation::batch_states(
              circuit, std::span<const double>(params.data(), rows * length), rows, length));
        }
        const std::size_t size = states->size();
        return from_states(std::move(*states), {rows, size});
      },
      nb::arg("circuit"), nb::arg("params"),
      "States of one circuit for each row of a parameter table, shape (rows, 2^n).");

  m.def(
      "circuit_unitary",
      [](const Circuit& circuit, std::optional<RealVector> params) {
        const auto values = params_of(params);
        std::optional<simulation::StateVector> columns;
        {
          nb::gil_scoped_release release;
          columns.emplace(simulation::circuit_unitary(circuit, values));
        }
        const std::size_t dim = columns->size();
        // Column j is stored contiguously: strides (1, dim) make entry [i, j] = <i|U|j>.
        return from_states(std::move(*columns), {dim, dim}, {1, static_cast<std::int64_t>(dim)});
      },
      nb::arg("circuit"), nb::arg("params") = nb::none(),
      "The circuit's unitary (rows: output basis states); at most MAX_UNITARY_QUBITS qubits.");

  m.def(
      "time_sweeps",
      [](const Circuit& circuit, std::optional<RealVector> params, int block_qubits) {
        const auto values = params_of(params);
        simulation::StateVector state(circuit.n_qubits());
        std::vector<simulation::Stage> plan;
        std::vector<double> seconds;
        {
          nb::gil_scoped_release release;
          simulation::set_zero_state(state.view());
          // Plan building stays outside the timings; only each run_stage call is measured, so
          // seconds[i] belongs to plan[i].
          plan = simulation::make_plan(simulation::kernel_ops(circuit, values, true),
                                       circuit.n_qubits(), block_qubits);
          for (const auto& stage : plan) {
            const auto start = std::chrono::steady_clock::now();
            simulation::run_stage(state.view(), stage);
            seconds.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
          }
        }
        // Indexed by a kind's integer value, so this order has to follow the kind enum's order.
        static constexpr const char* kKinds[] = {"dense", "select", "diagonal", "swap", "flip"};
        nb::list out;
        for (std::size_t i = 0; i < plan.size(); ++i) {
          nb::list ops;
          for (const auto& op : plan[i].ops) {
            ops.append(nb::make_tuple(kKinds[static_cast<int>(op.kind)], op.targets.size(),
                                      op.controls.size()));
          }
          nb::dict row;
          row["block_qubits"] = plan[i].qubits;
          row["ops"] = ops;
          row["seconds"] = seconds[i];
          out.append(row);
        }
        return out;
      },
      nb::arg("circuit"), nb::arg("params") = nb::none(),
      nb::arg("block_qubits") = simulation::kDefaultBlockQubits,
      "Runs the circuit's fused, blocked plan from |0...0> sweep by sweep: per sweep its block "
      "qubits (empty: in place), its ops (kind, targets, controls) and its seconds.");
  m.attr("KERNEL_ISA") = simulation::kernel_isa();

  m.def(
      "set_num_threads",
      [](int n) {
        // Counts below 1 are rejected even in builds without OpenMP, where a valid count is then
        // ignored and get_num_threads reports 1.
        if (n < 1) throw std::invalid_argument("thread count must be >= 1");
#ifdef _OPENMP
        omp_set_num_threads(n);
#endif
      },
      nb::arg("n"), "Threads used by the engine's parallel loops.");
  m.def("get_num_threads", []() {
#ifdef _OPENMP
    return omp_get_max_threads();
#else
    return 1;
#endif
  });
}

}  // namespace orvessa::bindings
