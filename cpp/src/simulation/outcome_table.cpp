/*
 * Counts outcome keys of n_bits bits, each stored as (n_bits + 63) / 64 words, in an
 * open-addressing hash with linear probing. keys_ and counts_ hold entries in insertion order, and
 * slots_ maps hash positions to entry indices, −1 marking empty; its size stays a power of two so
 * hash & (size − 1) picks a slot.
 */
#include "orvessa/simulation/outcome_table.hpp"

#include <stdexcept>

namespace orvessa::simulation {

OutcomeTable::OutcomeTable(int n_bits) : n_bits_(n_bits), words_((n_bits + 63) / 64) {
  if (n_bits < 0) throw std::invalid_argument("outcome width must not be negative");
  slots_.assign(64, -1);
}

std::uint64_t OutcomeTable::hash(std::span<const std::uint64_t> key) const noexcept {
  std::uint64_t h = 0x243f6a8885a308d3ULL;
  for (std::uint64_t w : key) {
    h ^= w + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
  }
  return h;
}

// Reads words_ words of key; add checks the width first.
bool OutcomeTable::equals(std::size_t index, std::span<const std::uint64_t> key) const noexcept {
  const auto stored = this->key(index);
  for (int w = 0; w < words_; ++w) {
    if (stored[w] != key[w]) return false;
  }
  return true;
}

// Only slots_ is rebuilt: entries keep their indices and order, and since stored keys are distinct
// no equality test is needed.
void OutcomeTable::grow() {
  std::vector<std::int64_t> bigger(slots_.size() * 2, -1);
  const std::size_t mask = bigger.size() - 1;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    std::size_t slot = hash(key(i)) & mask;
    while (bigger[slot] >= 0) slot = (slot + 1) & mask;
    bigger[slot] = static_cast<std::int64_t>(i);
  }
  slots_.swap(bigger);
}

void OutcomeTable::add(std::span<const std::uint64_t> key, std::int64_t count) {
  if (static_cast<int>(key.size()) != words_)
    throw std::invalid_argument("outcome key has the wrong width");
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = hash(key) & mask;
  while (slots_[slot] >= 0) {
    const auto index = static_cast<std::size_t>(slots_[slot]);
    if (equals(index, key)) {
      counts_[index] += count;
      return;
    }
    slot = (slot + 1) & mask;
  }
  slots_[slot] = static_cast<std::int64_t>(counts_.size());
  keys_.insert(keys_.end(), key.begin(), key.end());
  counts_.push_back(count);
  // Keeps at most half the slots in use, so the probe loop always finds an empty slot; with 64
  // slots, the 33rd distinct key doubles them to 128.
  if (counts_.size() * 2 > slots_.size()) grow();
}

void OutcomeTable::write_bitstrings(std::span<char> out) const {
  const std::size_t width = static_cast<std::size_t>(n_bits_);
  if (out.size() < counts_.size() * width) throw std::length_error("bit-string buffer too small");
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    const auto k = key(i);
    char* row = out.data() + i * width;
    // Bit b of the key becomes character b of the row, bit 0 first: n_bits = 3 and key 0b110 give
    // "011".
    for (std::size_t b = 0; b < width; ++b)
      row[b] = static_cast<char>('0' + ((k[b >> 6] >> (b & 63)) & 1U));
  }
}

// Sized exactly for write_bitstrings, so its length check always passes.
std::string OutcomeTable::bitstrings() const {
  std::string out(counts_.size() * static_cast<std::size_t>(n_bits_), '0');
  write_bitstrings(out);
  return out;
}

}  // namespace orvessa::simulation
