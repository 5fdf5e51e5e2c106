// The loops of the dense, select and diagonal kernels over a vector type V, included once by
// each variant file after its includes and its target pragma, inside orvessa::simulation::detail.
// V provides:
//   kLaneBits               log2 of the complex numbers per register
//   Reg, load, store, zero, fmadd(a, b, c) = a * b + c, mul, swap_parts (re <-> im per number)
//   Shuffle, shuffle_of(table, x), shuffle(r, s): lane permutation for low-target pattern x
//
// A register holds 2^kLaneBits consecutive amplitudes. A complex coefficient c acts on it as
// CR * v + CI * swap_parts(v), with CR = (re c, re c) and CI = (-im c, im c) per lane, so one
// coefficient costs two fused multiply-adds and lanes may carry different coefficients. That is
// how targets within a register work: each input pattern x (the lanes with some target bits
// flipped) is one permuted register, weighted lane by lane.

namespace {

// Where group g starts: g's bits above the lanes with zero bits inserted at the positions.
struct GroupIndex {
  Index mask = 0;  // the positions
  Index run = 0;   // groups per run of consecutive registers

  template <class V>
  static GroupIndex of(const KernelArgs& a, Index end) {
    GroupIndex index;
    for (int i = 0; i < a.n_positions; ++i) index.mask |= Index{1} << a.positions[i];
    index.run = a.n_positions > 0 ? Index{1} << (a.positions[0] - V::kLaneBits) : end;
    return index;
  }

  template <class V>
  Index base(Index g) const {
    Index b = g << V::kLaneBits;
    for (Index m = mask; m != 0; m &= m - 1) b = insert_zero_bit(b, std::countr_zero(m));
    return b;
  }
};

// Calls step(q) for the first amplitude (as doubles) of every group in [begin, end), where
// `base` is group begin's base. Groups are walked in runs whose registers follow each other in
// memory; between runs (or between groups, when runs are short) the base steps over the
// positions by one masked increment.
template <class V, class Step>
inline void for_groups(double* p, const KernelArgs& a, const GroupIndex& index, Index base,
                       Index begin, Index end, Step&& step) {
  constexpr Index kLanes = Index{1} << V::kLaneBits;
  const Index mask = index.mask, run = index.run;
  double* const data = p + 2 * a.control_bits;
  if (run < 4) {
    for (Index g = begin; g < end; ++g) {
      step(data + 2 * base);
      base = ((base | mask) + kLanes) & ~mask;
    }
    return;
  }
  for (Index g = begin; g < end;) {
    const Index run_end = std::min(end, (g | (run - 1)) + 1);
    double* q = data + 2 * base;
    for (Index i = g; i < run_end; ++i, q += 2 * kLanes) step(q);
    base = (((base + (run_end - g - 1) * kLanes) | mask) + kLanes) & ~mask;
    g = run_end;
  }
}

template <class V, class Step>
inline void for_groups(double* p, const KernelArgs& a, Index begin, Index end, Step&& step) {
  const auto index = GroupIndex::of<V>(a, end);
  for_groups<V>(p, a, index, index.template base<V>(begin), begin, end, step);
}

// One group of a dense or select op at qs: loads every input register, then writes every output
// as the sum over inputs and lane patterns of coefficient times register. cr(e) and ci(e) give
// the two registers of coefficient e = (out * DH + in) * DL + x.
template <class V, int H, int L, class Real, class Imag>
inline void dense_group(double* __restrict qs, const Index* offsets,
                        const typename V::Shuffle* shuffles, Real&& cr, Imag&& ci) {
  constexpr int DH = 1 << H, DL = 1 << L;
  using Reg = typename V::Reg;
  Reg v[DH][DL], w[DH][DL];
#pragma GCC unroll 16
  for (int h = 0; h < DH; ++h) {
    v[h][0] = V::load(qs + offsets[h]);
#pragma GCC unroll 4
    for (int x = 1; x < DL; ++x) v[h][x] = V::shuffle(v[h][0], shuffles[x]);
#pragma GCC unroll 4
    for (int x = 0; x < DL; ++x) w[h][x] = V::swap_parts(v[h][x]);
  }
#pragma GCC unroll 4
  for (int out = 0; out < DH; ++out) {
    // kChains independent sums: long enough chains for few adds, short enough that one output
    // does not wait on its own latency.
    constexpr int kTerms = DH * DL;
    constexpr int kChains = kTerms >= 8 ? 4 : 1;
    Reg sum[kChains];
#pragma GCC unroll 4
    for (int c = 0; c < kChains; ++c) {
      const int e = out * kTerms + c;
      sum[c] = V::fmadd(ci(e), w[c / DL][c % DL], V::mul(cr(e), v[c / DL][c % DL]));
    }
#pragma GCC unroll 16
    for (int t = kChains; t < kTerms; ++t) {
      const int e = out * kTerms + t;
      Reg& s = sum[t % kChains];
      s = V::fmadd(cr(e), v[t / DL][t % DL], s);
      s = V::fmadd(ci(e), w[t / DL][t % DL], s);
    }
    if constexpr (kChains == 4) {
      sum[0] = V::add(V::add(sum[0], sum[1]), V::add(sum[2], sum[3]));
    }
    V::store(qs + offsets[out], sum[0]);
  }
}

// Coefficient layout (dense_coefficients in kernels.cpp): per selector value, kSet CR registers,
// then kSet CI registers, each 2^kLaneBits complex lanes.
template <class V, int K, int L, bool Sel>
void dense_loop(double* p, const KernelArgs& a, Index begin, Index end) {
  constexpr int H = K - L, DH = 1 << H, DL = 1 << L, NS = Sel ? 2 : 1;
  constexpr int kReg = 2 << V::kLaneBits;  // doubles per register
  constexpr int kSet = DH * DH * DL;       // coefficients per matrix
  using Reg = typename V::Reg;
  typename V::Shuffle shuffles[DL];
  for (int x = 1; x < DL; ++x) shuffles[x] = V::shuffle_of(a.shuffles, x);
  Index offsets[DH];
  for (int h = 0; h < DH; ++h) offsets[h] = 2 * a.offsets[h];
  const Index selector = 2 * a.selector_bit;
  const double* coeffs = a.coeffs;
  if constexpr (NS * kSet * 2 <= 16) {
    // Few enough to stay in registers for the whole loop.
    Reg held[NS][2 * kSet];
    for (int s = 0; s < NS; ++s) {
      for (int e = 0; e < 2 * kSet; ++e) held[s][e] = V::load(coeffs + (s * 2 * kSet + e) * kReg);
    }
    for_groups<V>(p, a, begin, end, [&](double* q) {
#pragma GCC unroll 2
      for (int s = 0; s < NS; ++s) {
        dense_group<V, H, L>(
            q + (s == 1 ? selector : 0), offsets, shuffles, [&](int e) { return held[s][e]; },
            [&](int e) { return held[s][kSet + e]; });
      }
    });
  } else {
    for_groups<V>(p, a, begin, end, [&](double* q) {
#pragma GCC unroll 2
      for (int s = 0; s < NS; ++s) {
        const double* c = coeffs + s * 2 * kSet * kReg;
        dense_group<V, H, L>(
            q + (s == 1 ? selector : 0), offsets, shuffles,
            [&](int e) { return V::load(c + e * kReg); },
            [&](int e) { return V::load(c + (kSet + e) * kReg); });
      }
    });
  }
}

// Coefficient layout: per setting of the qubits above the lanes, its CR then its CI register.
// Groups go in chunks of about 64 KiB of amplitudes; within a chunk each setting's coefficients
// are loaded once and applied to every group, so the loop carries no table lookups.
template <class V>
void diagonal_loop(double* p, const KernelArgs& a, Index begin, Index end) {
  constexpr int kEntry = 4 << V::kLaneBits;
  constexpr Index kChunkRegisters = 1024;
  const Index settings = Index{1} << a.high;
  const Index chunk = std::max<Index>(4, kChunkRegisters / settings);
  const auto index = GroupIndex::of<V>(a, end);
  for (Index first = begin; first < end; first += chunk) {
    const Index last = std::min(end, first + chunk);
    const Index base = index.template base<V>(first);
    for (Index h = 0; h < settings; ++h) {
      const double* e = a.coeffs + h * kEntry;
      const typename V::Reg cr = V::load(e), ci = V::load(e + kEntry / 2);
      const Index offset = 2 * a.offsets[h];
      for_groups<V>(p, a, index, base, first, last, [&](double* __restrict q) {
        const typename V::Reg v = V::load(q + offset);
        V::store(q + offset, V::fmadd(cr, v, V::mul(ci, V::swap_parts(v))));
      });
    }
  }
}

// Swap and flip: register `first` exchanged with register `second` in every group (all op
// qubits above the lanes).
template <class V>
void move_loop(double* p, const KernelArgs& a, Index begin, Index end) {
  const Index first = 2 * a.move_bits[0], second = 2 * a.move_bits[1];
  for_groups<V>(p, a, begin, end, [&](double* __restrict q) {
    const typename V::Reg x = V::load(q + first), y = V::load(q + second);
    V::store(q + first, y);
    V::store(q + second, x);
  });
}

// The table of one variant: every (targets, targets within lanes, selector) instantiation.
template <class V, int K, int L>
constexpr void fill_dense(KernelSet& set) {
  if constexpr (L <= K && L <= V::kLaneBits) {
    set.dense[K][L][0] = dense_loop<V, K, L, false>;
    set.dense[K][L][1] = dense_loop<V, K, L, true>;
  }
}

template <class V>
constexpr KernelSet make_kernel_set(const char* isa) {
  KernelSet set{};
  set.isa = isa;
  set.lane_bits = V::kLaneBits;
  [&]<int... K>(std::integer_sequence<int, K...>) {
    ((fill_dense<V, K + 1, 0>(set), fill_dense<V, K + 1, 1>(set), fill_dense<V, K + 1, 2>(set)),
     ...);
  }(std::make_integer_sequence<int, kMaxDenseQubits>{});
  set.diagonal = diagonal_loop<V>;
  set.move = move_loop<V>;
  return set;
}

}  // namespace
