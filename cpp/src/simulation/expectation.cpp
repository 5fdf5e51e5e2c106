/*
 * Computes expectation values of Pauli strings held as two bitmasks, where x marks X or Y and z
 * marks Z or Y. `parse_pauli` builds the masks from text. `pauli_expectation` sums the state
 * against its bit-flipped copy with parity signs in parallel, then applies the phase from the Y
 * count. `expectation` and `batch_expectations` first check that a term fits the state;
 * `pauli_sum_expectation` weights single terms.
 */
#include "orvessa/simulation/expectation.hpp"

#include <bit>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "orvessa/common/parallel.hpp"

namespace orvessa::simulation {
namespace {

void check_term(const PauliTerm& term, int n_qubits) {
  if (term.highest_qubit() >= n_qubits) {
    throw std::invalid_argument("Pauli term acts on qubit " + std::to_string(term.highest_qubit()) +
                                " of a state of " + std::to_string(n_qubits) + " qubits");
  }
}

// Uses P = i^{#Y}·X^x·Z^z, since Y = iXZ. Z^z|k⟩ = (−1)^{popcount(k&z)}|k⟩ and X^x maps |k⟩ to
// |k^x⟩, so ⟨ψ|P|ψ⟩ = i^{#Y}·Σ_k sign(k)·conj(ψ[k^x])·ψ[k].
double pauli_expectation(const Complex* psi, Index size, const PauliTerm& term) {
  const Index x = term.x_mask, z = term.z_mask;
  const Complex sum = parallel_sum<Complex>(size, size, [&](Index begin, Index end) {
    double re = 0.0, im = 0.0;
    for (Index k = begin; k < end; ++k) {
      const Complex term_value = std::conj(psi[k ^ x]) * psi[k];
      const double sign = (std::popcount(k & z) & 1) ? -1.0 : 1.0;
      re += sign * term_value.real();
      im += sign * term_value.imag();
    }
    return Complex{re, im};
  });
  const double re = sum.real(), im = sum.imag();
  // Multiply by i^{#Y} and keep the real part.
  switch (term.y_count() & 3) {
    case 0:
      return re;
    case 1:
      return -im;
    case 2:
      return -re;
    default:
      return im;
  }
}

}  // namespace

// A Y sets both bits, so the Ys are the bits common to the two masks.
int PauliTerm::y_count() const noexcept { return std::popcount(x_mask & z_mask); }

int PauliTerm::highest_qubit() const noexcept {
  const Index all = x_mask | z_mask;
  // This is the index of the highest set bit; the identity term gives −1, which fits any state.
  return all == 0 ? -1 : 63 - std::countl_zero(all);
}

PauliTerm parse_pauli(std::string_view text) {
  PauliTerm term;
  // The character at position q acts on qubit q. Other characters, such as 'I', take a position
  // but set no bits, so "IZX" gives z = bit 1 and x = bit 2.
  for (std::size_t q = 0; q < text.size(); ++q) {
    const char c = text[q];
    if (c != 'X' && c != 'Y' && c != 'Z') continue;
    // The masks cover only qubits 0 to 63.
    if (q >= 64) {
      throw std::invalid_argument("Pauli string acts on qubit " + std::to_string(q) +
                                  "; at most 64 qubits are supported");
    }
    const Index bit = Index{1} << q;
    // X sets only x, Z sets only z and Y sets both.
    if (c != 'Z') term.x_mask |= bit;
    if (c != 'X') term.z_mask |= bit;
  }
  return term;
}

double expectation(ConstStateView state, const PauliTerm& term) {
  check_term(term, state.n_qubits);
  return pauli_expectation(state.data, state.size(), term);
}

double pauli_sum_expectation(ConstStateView state, std::span<const PauliTerm> terms,
                             std::span<const double> coefficients) {
  if (terms.size() != coefficients.size()) {
    throw std::invalid_argument(std::to_string(terms.size()) + " Pauli terms but " +
                                std::to_string(coefficients.size()) + " coefficients");
  }
  double total = 0.0;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    // Terms with a zero coefficient are skipped, so they are neither evaluated nor checked against
    // the qubit count.
    if (coefficients[t] != 0.0) total += coefficients[t] * expectation(state, terms[t]);
  }
  return total;
}

std::vector<double> batch_expectations(const Complex* states, Index n_states, int n_qubits,
                                       std::span<const PauliTerm> terms) {
  // Every term is checked before any parallel work starts, so a bad term throws without partial
  // results.
  for (const PauliTerm& term : terms) check_term(term, n_qubits);
  const Index size = Index{1} << n_qubits;
  const std::size_t n_terms = terms.size();
  // Results are row-major: state b and term t go to b·n_terms + t.
  std::vector<double> out(n_states * n_terms);
  parallel_for_each(n_states, size, [&](Index b) {
    for (std::size_t t = 0; t < n_terms; ++t) {
      out[b * n_terms + t] = pauli_expectation(states + b * size, size, terms[t]);
    }
  });
  return out;
}

}  // namespace orvessa::simulation
