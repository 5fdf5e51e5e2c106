#pragma once
// Parallelization analysis: as-soon-as-possible layers, the schedule that lists gates layer by
// layer, per-layer time maxima and per-qubit chains for the critical path.
//
// A gate's qubit set is its targets with its controls; two gates conflict when their sets meet.
// A gate's layer is one more than the highest layer of the earlier gates it conflicts with (0 when
// there is none), found in O(gates x qubits per gate) by keeping the last layer of every qubit.

#include <cstdint>
#include <span>
#include <vector>

#include "orvessa/passes/gate_table.hpp"

namespace orvessa::passes {

struct Layers {
  std::vector<std::int64_t> layer_of;  // per gate
  std::vector<std::int64_t> order;     // gates layer by layer, ascending within a layer
  std::vector<std::int64_t> offsets;   // count() + 1 entries into `order`

  std::size_t count() const noexcept { return offsets.size() - 1; }
};

Layers asap_layers(const GateTable& table);

// The qubits each layer uses, ascending and without repeats: layer l holds
// qubits[offsets[l] .. offsets[l + 1]).
struct LayerQubits {
  std::vector<std::int64_t> offsets;
  std::vector<std::int64_t> qubits;
};

LayerQubits layer_qubits(const GateTable& table, const Layers& layers);

// Sum over the layers, in layer order, of the largest time among each layer's gates; a gate's
// time is kind_times[kind], or `unknown_time` for an unknown kind.
double execution_time(const GateTable& table, const Layers& layers,
                      std::span<const double> kind_times, double unknown_time);

// Per-qubit chains: every gate adds its index to the chain of each target, in target order, and
// then of each control; a qubit named twice gets the index twice. Qubits are listed in order of
// first appearance; the critical qubit is the first with the longest chain.
struct CriticalPath {
  std::vector<std::int64_t> qubits;
  std::vector<std::int64_t> lengths;
  std::int64_t critical = -1;  // position in `qubits`, -1 when no gate names a qubit
  std::vector<std::int64_t> chain;
};

CriticalPath critical_path(const GateTable& table);

}  // namespace orvessa::passes
