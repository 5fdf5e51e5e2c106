#include "orvessa/simulation/fuser.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <iterator>
#include <optional>

#include "orvessa/simulation/gate_matrices.hpp"

namespace orvessa::simulation {
namespace {

// Cost of one pass per amplitude, a dense one-qubit pass being 1 (see fuser.hpp). Dense blocks
// double their multiply-adds per added qubit but load and store once; diagonals and moves touch
// each amplitude once with little arithmetic.
constexpr std::array<double, kMaxDenseQubits + 1> kDenseCost = {0.0, 1.0, 1.8, 3.6, 8.5};
constexpr double kSelectCost = 1.0;
constexpr double kDiagonalCost = 1.3;
constexpr double kMoveCost = 0.4;
constexpr double kLowTargetCost = 0.1;  // per target within the vector lanes
constexpr int kLaneQubits = 2;          // qubits within one register of the widest kernels

// Ops examined past the one being grown when merging neighbours.
constexpr std::size_t kMergeWindow = 48;

// The cost of an op of this shape (fusion_cost without building the op).
double shape_cost(KernelKind kind, std::span<const int> targets, std::span<const int> controls);

using Matrix = std::vector<Complex>;  // row-major, dim x dim

int index_in(const std::vector<int>& sorted, int q) {
  return static_cast<int>(std::lower_bound(sorted.begin(), sorted.end(), q) - sorted.begin());
}

std::vector<int> united(const std::vector<int>& a, const std::vector<int>& b) {
  std::vector<int> out;
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// Bits of `value` at the listed bit positions, packed.
Index gather_bits(Index value, const std::vector<int>& positions) {
  Index out = 0;
  for (std::size_t i = 0; i < positions.size(); ++i) out |= (value >> positions[i] & 1) << i;
  return out;
}

// `m` (on the sorted qubits `from`) as a matrix on the sorted superset `to`.
Matrix widen(const Matrix& m, const std::vector<int>& from, const std::vector<int>& to) {
  if (from == to) return m;
  std::vector<int> where;
  Index inside = 0;
  for (int q : from) {
    where.push_back(index_in(to, q));
    inside |= Index{1} << where.back();
  }
  const Index dim = Index{1} << to.size(), small = Index{1} << from.size();
  Matrix out(dim * dim, Complex{});
  for (Index r = 0; r < dim; ++r) {
    for (Index c = 0; c < dim; ++c) {
      if ((r & ~inside) != (c & ~inside)) continue;
      out[r * dim + c] = m[gather_bits(r, where) * small + gather_bits(c, where)];
    }
  }
  return out;
}

Matrix multiply(const Matrix& a, const Matrix& b) {
  const auto dim = static_cast<Index>(std::sqrt(static_cast<double>(a.size())) + 0.5);
  Matrix out(dim * dim, Complex{});
  for (Index r = 0; r < dim; ++r) {
    for (Index k = 0; k < dim; ++k) {
      const Complex x = a[r * dim + k];
      if (x == Complex{}) continue;
      for (Index c = 0; c < dim; ++c) out[r * dim + c] += x * b[k * dim + c];
    }
  }
  return out;
}

bool is_diagonal(const Matrix2& m) { return m[1] == Complex{} && m[2] == Complex{}; }

Matrix as_matrix(const Matrix2& m) { return {m.begin(), m.end()}; }

// Every qubit of the op, ascending.
std::vector<int> all_qubits(const KernelOp& op) {
  std::vector<int> qubits(op.targets);
  qubits.insert(qubits.end(), op.controls.begin(), op.controls.end());
  if (op.selector >= 0) qubits.push_back(op.selector);
  std::sort(qubits.begin(), qubits.end());
  return qubits;
}

// A circuit op with its angle bound: its base matrix on its targets (bit k is targets[k]).
struct Gate {
  const Op* op;
  std::array<Complex, 16> base;  // the first 4 entries for one-qubit kinds
  std::vector<int> all;          // targets and controls, ascending

  const std::vector<int>& qubits() const { return all; }

  // The full unitary on qubits() (controls expanded).
  Matrix unitary() const {
    const Index dim = Index{1} << all.size();
    const Index local = Index{1} << op->targets.size();
    Index control_mask = 0;
    for (int q : op->controls) control_mask |= Index{1} << index_in(all, q);
    std::vector<int> target_bits;
    for (int q : op->targets) target_bits.push_back(index_in(all, q));
    Index target_mask = 0;
    for (int b : target_bits) target_mask |= Index{1} << b;
    Matrix out(dim * dim, Complex{});
    for (Index c = 0; c < dim; ++c) {
      if ((c & control_mask) != control_mask) {
        out[c * dim + c] = 1.0;
        continue;
      }
      const Index a = gather_bits(c, target_bits);
      for (Index b = 0; b < local; ++b) {
        Index r = c & ~target_mask;
        for (std::size_t k = 0; k < target_bits.size(); ++k) r |= (b >> k & 1) << target_bits[k];
        out[r * dim + c] = base[b * local + a];
      }
    }
    return out;
  }
};

Gate bind(const Op& op, double angle) {
  Gate g{&op, {}, op.targets};
  g.all.insert(g.all.end(), op.controls.begin(), op.controls.end());
  std::sort(g.all.begin(), g.all.end());
  if (op_arity(op.code) == 2) {
    const Matrix4 m = two_qubit_matrix(op.code, angle);
    std::copy(m.begin(), m.end(), g.base.begin());
  } else {
    const Matrix2 m = single_qubit_matrix(op.code, angle);
    std::copy(m.begin(), m.end(), g.base.begin());
  }
  return g;
}

std::vector<Complex> diagonal_of(const Matrix& m) {
  const auto dim = static_cast<Index>(std::sqrt(static_cast<double>(m.size())) + 0.5);
  std::vector<Complex> out(dim);
  for (Index i = 0; i < dim; ++i) out[i] = m[i * dim + i];
  return out;
}

// The gate as its own kernel, without fusion.
KernelOp natural_op(const Gate& g) {
  const Op& op = *g.op;
  if (op.code == OpCode::kSwap) return swap_op(op.targets[0], op.targets[1], op.controls);
  if (op.targets.size() == 2) {
    Matrix4 m;
    std::copy_n(g.base.begin(), 16, m.begin());
    return two_qubit_op(op.targets[0], op.targets[1], m, op.controls);
  }
  Matrix2 m;
  std::copy_n(g.base.begin(), 4, m.begin());
  const auto& qubits = g.qubits();
  if (is_diagonal(m) && static_cast<int>(qubits.size()) <= kMaxDiagonalQubits) {
    return diagonal_op(qubits, diagonal_of(g.unitary()));
  }
  return one_qubit_op(op.targets[0], m, op.controls);
}

// Folds a one-qubit matrix u on qubit q, applied after the op, into the op; false when the
// op's shape cannot hold it.
bool absorb_after(KernelOp& op, int q, const Matrix2& u) {
  const bool target = std::find(op.targets.begin(), op.targets.end(), q) != op.targets.end();
  switch (op.kind) {
    case KernelKind::kDense:
      if (!target || !op.controls.empty()) return false;
      op.matrix = multiply(widen(as_matrix(u), {q}, op.targets), op.matrix);
      return true;
    case KernelKind::kSelect: {
      const std::size_t half = op.matrix.size() / 2;
      Matrix zero(op.matrix.begin(), op.matrix.begin() + static_cast<std::ptrdiff_t>(half));
      Matrix one(op.matrix.begin() + static_cast<std::ptrdiff_t>(half), op.matrix.end());
      if (target) {
        const Matrix wide = widen(as_matrix(u), {q}, op.targets);
        zero = multiply(wide, zero);
        one = multiply(wide, one);
      } else if (q == op.selector && is_diagonal(u)) {
        for (Complex& x : zero) x *= u[0];
        for (Complex& x : one) x *= u[3];
      } else {
        return false;
      }
      op.matrix = zero;
      op.matrix.insert(op.matrix.end(), one.begin(), one.end());
      return true;
    }
    case KernelKind::kDiagonal: {
      if (!target || !is_diagonal(u)) return false;
      const int bit = index_in(op.targets, q);
      for (Index i = 0; i < op.matrix.size(); ++i) op.matrix[i] *= (i >> bit & 1) ? u[3] : u[0];
      return true;
    }
    default:
      return false;
  }
}

// The op as a dense block on all its qubits (controls and selector expanded), when it has at
// most kMaxDenseQubits of them.
std::optional<KernelOp> as_dense(const KernelOp& op) {
  const std::vector<int> qubits = all_qubits(op);
  if (static_cast<int>(qubits.size()) > kMaxDenseQubits) return std::nullopt;
  const Index dim = Index{1} << qubits.size();
  Index controls = 0;
  for (int q : op.controls) controls |= Index{1} << index_in(qubits, q);
  std::vector<int> target_bits;
  for (int q : op.targets) target_bits.push_back(index_in(qubits, q));
  Index target_mask = 0;
  for (int b : target_bits) target_mask |= Index{1} << b;
  const int selector_bit = op.selector >= 0 ? index_in(qubits, op.selector) : -1;
  Matrix out(dim * dim, Complex{});
  for (Index c = 0; c < dim; ++c) {
    if ((c & controls) != controls) {
      out[c * dim + c] = 1.0;
      continue;
    }
    const Index a = gather_bits(c, target_bits);
    for (Index b = 0; b < (Index{1} << target_bits.size()); ++b) {
      Index r = c & ~target_mask;
      for (std::size_t k = 0; k < target_bits.size(); ++k) r |= (b >> k & 1) << target_bits[k];
      switch (op.kind) {
        case KernelKind::kDense:
          out[r * dim + c] = op.matrix[b * (Index{1} << target_bits.size()) + a];
          break;
        case KernelKind::kSelect: {
          const Index local = Index{1} << target_bits.size();
          const Index which = selector_bit >= 0 ? (c >> selector_bit & 1) : 0;
          out[r * dim + c] = op.matrix[which * local * local + b * local + a];
          break;
        }
        case KernelKind::kDiagonal:
          out[r * dim + c] = b == a ? op.matrix[a] : Complex{};
          break;
        case KernelKind::kFlip:
          out[r * dim + c] = b == (a ^ 1) ? Complex{1.0} : Complex{};
          break;
        case KernelKind::kSwap: {
          const Index swapped = (a >> 1 & 1) | (a & 1) << 1;
          out[r * dim + c] = b == swapped ? Complex{1.0} : Complex{};
          break;
        }
      }
    }
  }
  return dense_op(qubits, std::move(out));
}

// m := op * m, where m is a matrix on `qubits` (row-major) and op a dense op on some of them.
void apply_to_columns(Matrix& m, const std::vector<int>& qubits, const KernelOp& op) {
  const Index dim = Index{1} << qubits.size();
  const Index local = Index{1} << op.targets.size();
  std::vector<int> bits;
  Index mask = 0;
  for (int q : op.targets) {
    bits.push_back(index_in(qubits, q));
    mask |= Index{1} << bits.back();
  }
  std::vector<Index> spread(local);
  for (Index b = 0; b < local; ++b) {
    for (std::size_t k = 0; k < bits.size(); ++k) spread[b] |= (b >> k & 1) << bits[k];
  }
  std::array<Complex, 16> in{};
  for (Index c = 0; c < dim; ++c) {
    for (Index rest = 0; rest < dim; ++rest) {
      if ((rest & mask) != 0) continue;
      for (Index b = 0; b < local; ++b) in[b] = m[(rest | spread[b]) * dim + c];
      for (Index r = 0; r < local; ++r) {
        Complex sum{};
        for (Index b = 0; b < local; ++b) sum += op.matrix[r * local + b] * in[b];
        m[(rest | spread[r]) * dim + c] = sum;
      }
    }
  }
}

// The shape that would hold `later` applied after `earlier`, with its qubits (for a select: its
// target, then its selector); nothing when no shape holds both.
std::optional<KernelOp> merged_shape(const KernelOp& earlier, const KernelOp& later) {
  KernelOp shape;
  if (earlier.kind == KernelKind::kDiagonal && later.kind == KernelKind::kDiagonal) {
    shape.kind = KernelKind::kDiagonal;
    shape.targets = united(earlier.targets, later.targets);
    if (static_cast<int>(shape.targets.size()) > kMaxDiagonalQubits) return std::nullopt;
    return shape;
  }
  const auto qubits = united(all_qubits(earlier), all_qubits(later));
  for (const KernelOp* op : {&earlier, &later}) {
    if (op->kind != KernelKind::kSelect) continue;
    // A select holds diagonals on its own qubits and selects on the same qubits.
    const KernelOp& other = op == &earlier ? later : earlier;
    const bool fits = other.kind == KernelKind::kDiagonal ||
                      (other.kind == KernelKind::kSelect && other.targets == op->targets &&
                       other.selector == op->selector);
    if (fits && qubits == all_qubits(*op)) {
      shape.kind = KernelKind::kSelect;
      shape.targets = op->targets;
      shape.selector = op->selector;
      return shape;
    }
  }
  if (static_cast<int>(qubits.size()) > kMaxDenseQubits) return std::nullopt;
  shape.kind = KernelKind::kDense;
  shape.targets = qubits;
  return shape;
}

// Fills the shape's matrix: `later` applied after `earlier`.
KernelOp merge_into(KernelOp shape, const KernelOp& earlier, const KernelOp& later) {
  if (shape.kind == KernelKind::kDiagonal) {
    std::vector<int> from_a, from_b;
    for (int q : earlier.targets) from_a.push_back(index_in(shape.targets, q));
    for (int q : later.targets) from_b.push_back(index_in(shape.targets, q));
    shape.matrix.resize(Index{1} << shape.targets.size());
    for (Index i = 0; i < shape.matrix.size(); ++i) {
      shape.matrix[i] =
          earlier.matrix[gather_bits(i, from_a)] * later.matrix[gather_bits(i, from_b)];
    }
    return shape;
  }
  const auto qubits = united(all_qubits(earlier), all_qubits(later));
  const auto b = as_dense(later);
  if (shape.kind == KernelKind::kDense && earlier.kind == KernelKind::kDense &&
      earlier.controls.empty() && earlier.targets == qubits) {
    // The common case of a block taking in an op on some of its qubits: the op acts on each
    // column of the block's matrix, at the cost of the op's size rather than the block's.
    shape.matrix = earlier.matrix;
    apply_to_columns(shape.matrix, qubits, *b);
    return shape;
  }
  const auto a = as_dense(earlier);
  const Matrix product =
      multiply(widen(b->matrix, b->targets, qubits), widen(a->matrix, a->targets, qubits));
  if (shape.kind == KernelKind::kDense) {
    shape.matrix = product;
    return shape;
  }
  // A select: read the two blocks of the product back (rows and columns share the selector).
  const int t = index_in(qubits, shape.targets[0]), s = index_in(qubits, shape.selector);
  shape.matrix.resize(8);
  for (Index which = 0; which < 2; ++which) {
    for (Index r = 0; r < 2; ++r) {
      for (Index c = 0; c < 2; ++c) {
        const Index row = r << t | which << s, col = c << t | which << s;
        shape.matrix[which * 4 + r * 2 + c] = product[row * 4 + col];
      }
    }
  }
  return shape;
}

// m := m * (u on qubit q), for m a matrix on `qubits` (row-major).
void apply_right(Matrix& m, const std::vector<int>& qubits, int q, const Matrix2& u) {
  const Index dim = Index{1} << qubits.size();
  const Index bit = Index{1} << index_in(qubits, q);
  for (Index r = 0; r < dim; ++r) {
    Complex* row = m.data() + r * dim;
    for (Index c = 0; c < dim; ++c) {
      if (c & bit) continue;
      const Complex x = row[c], y = row[c | bit];
      row[c] = x * u[0] + y * u[2];
      row[c | bit] = x * u[1] + y * u[3];
    }
  }
}

// fusion_cost(natural_op(gate)), without building the op.
double natural_cost_of(const Gate& gate, bool base_diagonal) {
  const Op& op = *gate.op;
  if (op.code == OpCode::kSwap) return shape_cost(KernelKind::kSwap, op.targets, op.controls);
  if (op.targets.size() == 2) return shape_cost(KernelKind::kDense, op.targets, op.controls);
  if (base_diagonal && static_cast<int>(gate.qubits().size()) <= kMaxDiagonalQubits) {
    return shape_cost(KernelKind::kDiagonal, gate.qubits(), {});
  }
  const bool flip = gate.base[0] == Complex{} && gate.base[3] == Complex{} && gate.base[1] == 1.0 &&
                    gate.base[2] == 1.0;
  return shape_cost(flip ? KernelKind::kFlip : KernelKind::kDense, op.targets, op.controls);
}

// Cheapest realisation of a gate on several qubits preceded by one-qubit matrices waiting on
// some of its qubits (`waiting`, by qubit; absent entries are the identity).
std::vector<KernelOp> realise(const Gate& gate,
                              const std::vector<std::pair<int, Matrix2>>& waiting) {
  const Op& op = *gate.op;
  const auto& qubits = gate.qubits();
  bool waiting_diagonal = true;
  for (const auto& [q, m] : waiting) waiting_diagonal = waiting_diagonal && is_diagonal(m);
  bool base_diagonal = true;
  const Index local = Index{1} << op.targets.size();
  for (Index r = 0; r < local; ++r) {
    for (Index c = 0; c < local; ++c) {
      base_diagonal = base_diagonal && (r == c || gate.base[r * local + c] == Complex{});
    }
  }
  // (b) Diagonal: everything involved is diagonal. Taken outright, since diagonals merge with
  // their neighbours into one pass whatever their qubits.
  if (waiting_diagonal && base_diagonal && static_cast<int>(qubits.size()) <= kMaxDiagonalQubits) {
    std::vector<Complex> entries = diagonal_of(gate.unitary());
    for (const auto& [q, m] : waiting) {
      const int bit = index_in(qubits, q);
      for (Index i = 0; i < entries.size(); ++i) entries[i] *= (i >> bit & 1) ? m[3] : m[0];
    }
    return {diagonal_op(qubits, std::move(entries))};
  }
  // (a) Waiting matrices alone, then the gate as its own kernel; priced before anything is built.
  double natural_cost = natural_cost_of(gate, base_diagonal);
  for (const auto& [q, m] : waiting) {
    const int one[] = {q};
    natural_cost +=
        shape_cost(is_diagonal(m) ? KernelKind::kDiagonal : KernelKind::kDense, one, {});
  }
  // (c) Select: a singly controlled one-qubit gate whose control carries at most a diagonal.
  const bool selectable = op.controls.size() == 1 && op.targets.size() == 1 &&
                          std::none_of(waiting.begin(), waiting.end(), [&](const auto& w) {
                            return w.first == op.controls[0] && !is_diagonal(w.second);
                          });
  const double select_cost = selectable ? shape_cost(KernelKind::kSelect, op.targets, {}) : 1e300;
  // (d) One dense block on all the gate's qubits.
  const double dense_cost = static_cast<int>(qubits.size()) <= kMaxDenseQubits
                                ? shape_cost(KernelKind::kDense, qubits, {})
                                : 1e300;
  if (select_cost < natural_cost && select_cost <= dense_cost) {
    const int t = op.targets[0], c = op.controls[0];
    Matrix2 on_target = {1.0, 0.0, 0.0, 1.0}, on_control = {1.0, 0.0, 0.0, 1.0};
    for (const auto& [q, m] : waiting) (q == t ? on_target : on_control) = m;
    Matrix2 base;
    std::copy_n(gate.base.begin(), 4, base.begin());
    const Matrix2 zero =
        simulation::multiply(Matrix2{on_control[0], 0.0, 0.0, on_control[0]}, on_target);
    const Matrix2 one = simulation::multiply(Matrix2{on_control[3], 0.0, 0.0, on_control[3]},
                                             simulation::multiply(base, on_target));
    return {select_op(t, c, zero, one)};
  }
  if (dense_cost < natural_cost) {
    Matrix total = gate.unitary();
    for (const auto& [q, m] : waiting) apply_right(total, qubits, q, m);
    return {dense_op(qubits, std::move(total))};
  }
  std::vector<KernelOp> out;
  for (const auto& [q, m] : waiting) {
    out.push_back(is_diagonal(m) ? diagonal_op({q}, {m[0], m[3]}) : one_qubit_op(q, m));
  }
  out.push_back(natural_op(gate));
  return out;
}

}  // namespace

namespace {

double shape_cost(KernelKind kind, std::span<const int> targets, std::span<const int> controls) {
  double cost = 0.0;
  switch (kind) {
    case KernelKind::kDense:
      cost = kDenseCost[std::min<std::size_t>(targets.size(), kMaxDenseQubits)];
      break;
    case KernelKind::kSelect:
      cost = kSelectCost;
      break;
    case KernelKind::kDiagonal:
      return kDiagonalCost;
    case KernelKind::kSwap:
    case KernelKind::kFlip:
      cost = kMoveCost;
      break;
  }
  if (kind == KernelKind::kDense || kind == KernelKind::kSelect) {
    for (int q : targets) cost += q < kLaneQubits ? kLowTargetCost : 0.0;
  }
  for (int q : controls) cost *= q >= kLaneQubits ? 0.5 : 1.0;
  return cost;
}

}  // namespace

double fusion_cost(const KernelOp& op) noexcept {
  return shape_cost(op.kind, op.targets, op.controls);
}

std::vector<KernelOp> merge_neighbours(std::vector<KernelOp> ops) {
  std::vector<KernelOp> out;
  std::vector<bool> done(ops.size(), false);
  std::vector<double> costs;
  for (const KernelOp& op : ops) costs.push_back(fusion_cost(op));
  // Ops in (i, last) that could join a block on `qubits` (the ones before them that stay
  // permitting), with their total cost.
  const auto joining = [&](std::size_t i, std::size_t last, Index qubits) {
    std::pair<std::vector<std::size_t>, double> found{{}, 0.0};
    OrderGuard guard;
    for (std::size_t k = i + 1; k < last; ++k) {
      if (done[k]) continue;
      if (guard.may_move(ops[k]) && (ops[k].qubit_mask() & ~qubits) == 0) {
        found.first.push_back(k);
        found.second += costs[k];
      } else {
        guard.stays(ops[k]);
      }
    }
    return found;
  };
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (done[i]) continue;
    KernelOp group = std::move(ops[i]);
    double group_cost = costs[i];
    const std::size_t last = std::min(ops.size(), i + 1 + kMergeWindow);
    OrderGuard guard;
    for (std::size_t j = i + 1; j < last; ++j) {
      if (done[j]) continue;
      if (guard.may_move(ops[j])) {
        if (auto shape = merged_shape(group, ops[j])) {
          const Index wider = group.qubit_mask() | ops[j].qubit_mask();
          if (shape->kind == KernelKind::kDense && wider != group.qubit_mask()) {
            // Growing the block pays off when it takes in enough of what follows on its qubits.
            const auto [members, saved] = joining(i, last, wider);
            if (fusion_cost(*shape) < group_cost + saved) {
              for (std::size_t k : members) {
                group = merge_into(*merged_shape(group, ops[k]), group, ops[k]);
                done[k] = true;
              }
              group_cost = fusion_cost(group);
              continue;
            }
          } else if (fusion_cost(*shape) < group_cost + costs[j]) {
            group = merge_into(std::move(*shape), group, ops[j]);
            group_cost = fusion_cost(group);
            done[j] = true;
            continue;
          }
        }
      }
      guard.stays(ops[j]);
    }
    out.push_back(std::move(group));
  }
  return out;
}

std::vector<KernelOp> kernel_ops(const Circuit& circuit, std::span<const double> params,
                                 bool fuse) {
  circuit.check_params(params);
  std::vector<KernelOp> out;
  out.reserve(circuit.ops().size());
  if (!fuse) {
    for (const Op& op : circuit.ops()) out.push_back(natural_op(bind(op, op.angle_for(params))));
    return out;
  }
  const auto n = static_cast<std::size_t>(circuit.n_qubits());
  std::vector<std::optional<Matrix2>> pending(n);
  std::vector<std::ptrdiff_t> last_op(n, -1);  // index in `out` of the last op on each qubit
  std::vector<std::pair<int, Matrix2>> waiting;
  for (const Op& op : circuit.ops()) {
    if (op.controls.empty() && op_arity(op.code) == 1) {
      const Matrix2 m = single_qubit_matrix(op.code, op.angle_for(params));
      auto& slot = pending[static_cast<std::size_t>(op.targets[0])];
      slot = slot ? simulation::multiply(m, *slot) : m;
      continue;
    }
    const Gate gate = bind(op, op.angle_for(params));
    waiting.clear();
    for (int q : gate.qubits()) {
      auto& slot = pending[static_cast<std::size_t>(q)];
      if (slot) waiting.emplace_back(q, *slot);
      slot.reset();
    }
    for (KernelOp& k : realise(gate, waiting)) {
      for (Index m = k.qubit_mask(); m != 0; m &= m - 1) {
        last_op[static_cast<std::size_t>(std::countr_zero(m))] =
            static_cast<std::ptrdiff_t>(out.size());
      }
      out.push_back(std::move(k));
    }
  }
  // Matrices left waiting go into the last op on their qubit when it can hold them (nothing
  // after that op touches the qubit), else run alone at the end.
  for (std::size_t q = 0; q < n; ++q) {
    if (!pending[q]) continue;
    const std::ptrdiff_t last = last_op[q];
    if (last >= 0 &&
        absorb_after(out[static_cast<std::size_t>(last)], static_cast<int>(q), *pending[q])) {
      continue;
    }
    const Matrix2& m = *pending[q];
    out.push_back(is_diagonal(m) ? diagonal_op({static_cast<int>(q)}, {m[0], m[3]})
                                 : one_qubit_op(static_cast<int>(q), m));
  }
  return out;
}

}  // namespace orvessa::simulation
