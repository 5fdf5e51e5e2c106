#pragma once
// Turns a circuit with bound angles into kernel ops. With fusion on, runs of uncontrolled
// one-qubit gates on the same qubit become one 2x2 matrix (applied just before the next op that
// touches the qubit), which saves a full pass over the state per merged gate. A pending matrix
// on the target of a singly controlled gate is folded into it (see kernel_ops).

#include <span>
#include <vector>

#include "orvessa/simulation/circuit.hpp"
#include "orvessa/simulation/kernels.hpp"

namespace orvessa::simulation {

std::vector<KernelOp> kernel_ops(const Circuit& circuit, std::span<const double> params, bool fuse);

}  // namespace orvessa::simulation
