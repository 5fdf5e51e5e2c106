/*
 * Builds a fake OutcomeTable for n_bits measured bits without simulating any state. With
 * entangling set, a shot is the all-zero key with probability t = (1 − noise_level) / 2, otherwise
 * the all-one key with probability t, otherwise uniformly random bits; without it every shot is
 * random. Narrow widths count in a dense array and wider ones in the table's hash, and a positive
 * noise level then flips bits using the same Rng.
 */
#include "orvessa/simulation/mock_sampler.hpp"

#include <stdexcept>
#include <vector>

#include "orvessa/common/rng.hpp"

namespace orvessa::simulation {
namespace {

// Bits above n_bits in the last word are cleared, so equal outcomes compare equal word by word;
// n_bits = 70 keeps only the low 6 bits of word 1.
void random_bits(Rng& rng, int n_bits, std::vector<std::uint64_t>& key) {
  for (std::size_t w = 0; w < key.size(); ++w) key[w] = rng.next_u64();
  const int tail = n_bits & 63;
  if (tail != 0) key.back() &= (std::uint64_t{1} << tail) - 1;
}

void fill(int n_bits, bool ones, std::vector<std::uint64_t>& key) {
  for (auto& w : key) w = ones ? ~std::uint64_t{0} : 0;
  const int tail = n_bits & 63;
  if (ones && tail != 0) key.back() = (std::uint64_t{1} << tail) - 1;
}

OutcomeTable apply_flip_noise(const OutcomeTable& clean, double flip_probability, Rng& rng) {
  OutcomeTable noisy(clean.n_bits());
  std::vector<std::uint64_t> key(static_cast<std::size_t>(clean.words_per_key()));
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const auto original = clean.key(i);
    key.assign(original.begin(), original.end());
    // Flips are drawn once per distinct outcome, so its whole count moves to the flipped key;
    // noisy.add merges keys that collide after flipping.
    for (int b = 0; b < clean.n_bits(); ++b) {
      if (rng.uniform() < flip_probability) key[b >> 6] ^= std::uint64_t{1} << (b & 63);
    }
    noisy.add(key, clean.count(i));
  }
  return noisy;
}

// Narrow outcomes are counted in a dense array (first appearances kept in order), which avoids
// hashing every shot; wide ones go through the hash table.
constexpr int kDenseMaxBits = 20;

bool use_dense_counts(const MockSamplerSettings& settings) {
  if (settings.n_bits > kDenseMaxBits) return false;
  const std::int64_t outcomes = std::int64_t{1} << settings.n_bits;
  // Dense needs 2^n_bits counters, so it is taken only when that array is tiny or at most twice
  // the shots: n_bits = 10 (1024 outcomes) uses it from 512 shots on.
  return outcomes <= 64 || outcomes <= 2 * settings.shots;
}

OutcomeTable sample_dense(const MockSamplerSettings& settings, Rng& rng) {
  const int n_bits = settings.n_bits;
  const std::uint64_t mask = (std::uint64_t{1} << n_bits) - 1;
  const double threshold = (1.0 - settings.noise_level) * 0.5;
  std::vector<std::int64_t> counts(std::size_t{1} << n_bits, 0);
  std::vector<std::uint64_t> order;
  // Branch-free selection: every shot draws u1, u2 and the bits, so the random outcome of the
  // threshold tests never costs a branch misprediction.
  const bool entangling = settings.entangling;
  for (std::int64_t shot = 0; shot < settings.shots; ++shot) {
    // The non-short-circuit & draws both uniforms on every shot; zeros wins over ones, giving
    // all-zero with probability t and all-one with (1 − t)·t, as in the branching loop.
    const bool zeros = entangling & (rng.uniform() < threshold);
    const bool ones = entangling & (rng.uniform() < threshold);
    const std::uint64_t bits = rng.next_u64() & mask;
    // 0 − 1 wraps to all ones, so each flag becomes a full-word mask that picks 0, mask or the
    // random bits.
    const std::uint64_t zero_mask = std::uint64_t{0} - static_cast<std::uint64_t>(zeros);
    const std::uint64_t one_mask = std::uint64_t{0} - static_cast<std::uint64_t>(ones && !zeros);
    const std::uint64_t key = (bits & ~zero_mask & ~one_mask) | (mask & one_mask);
    // order keeps each key at its first appearance, so the table lists outcomes in that order.
    if (counts[key]++ == 0) order.push_back(key);
  }
  OutcomeTable table(n_bits);
  for (std::uint64_t key : order)
    table.add(std::span<const std::uint64_t>(&key, n_bits > 0 ? 1 : 0), counts[key]);
  return table;
}

}  // namespace

OutcomeTable sample_mock_outcomes(const MockSamplerSettings& settings, std::uint64_t seed) {
  // Checked before use_dense_counts, whose shift by a negative width would be undefined.
  if (settings.n_bits < 0) throw std::invalid_argument("measured width must not be negative");
  Rng rng(seed);
  if (use_dense_counts(settings)) {
    OutcomeTable table = sample_dense(settings, rng);
    // The per-bit flip probability is a tenth of noise_level.
    if (settings.noise_level > 0.0) return apply_flip_noise(table, settings.noise_level * 0.1, rng);
    return table;
  }
  OutcomeTable table(settings.n_bits);
  std::vector<std::uint64_t> key(static_cast<std::size_t>(table.words_per_key()));
  const double threshold = (1.0 - settings.noise_level) * 0.5;

  for (std::int64_t shot = 0; shot < settings.shots; ++shot) {
    if (settings.entangling && rng.uniform() < threshold) {
      fill(settings.n_bits, false, key);
    } else if (settings.entangling && rng.uniform() < threshold) {
      fill(settings.n_bits, true, key);
    } else {
      random_bits(rng, settings.n_bits, key);
    }
    table.add(key, 1);
  }

  if (settings.noise_level > 0.0) return apply_flip_noise(table, settings.noise_level * 0.1, rng);
  return table;
}

}  // namespace orvessa::simulation
