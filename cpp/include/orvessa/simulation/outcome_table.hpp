#pragma once
// Insertion-ordered counts of measurement outcomes. An outcome is a bit string of n_bits
// characters; character i is bit (i % 64) of word (i / 64). Keys keep the order of first
// appearance, as the counts maps of the Python layer do.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvessa::simulation {

class OutcomeTable {
 public:
  explicit OutcomeTable(int n_bits);

  int n_bits() const noexcept { return n_bits_; }
  int words_per_key() const noexcept { return words_; }
  std::size_t size() const noexcept { return counts_.size(); }

  // Adds `count` to the outcome, inserting it at the end when new.
  void add(std::span<const std::uint64_t> key, std::int64_t count);
  void add(std::uint64_t key, std::int64_t count) {
    add(std::span<const std::uint64_t>(&key, 1), count);
  }

  std::span<const std::uint64_t> key(std::size_t index) const noexcept {
    return {keys_.data() + index * static_cast<std::size_t>(words_),
            static_cast<std::size_t>(words_)};
  }
  std::int64_t count(std::size_t index) const noexcept { return counts_[index]; }
  const std::vector<std::int64_t>& counts() const noexcept { return counts_; }

  // Writes every key as '0'/'1' characters, key after key (size() * n_bits() characters).
  void write_bitstrings(std::span<char> out) const;
  std::string bitstrings() const;

 private:
  std::uint64_t hash(std::span<const std::uint64_t> key) const noexcept;
  bool equals(std::size_t index, std::span<const std::uint64_t> key) const noexcept;
  void grow();

  int n_bits_;
  int words_;
  std::vector<std::uint64_t> keys_;
  std::vector<std::int64_t> counts_;
  std::vector<std::int64_t> slots_;  // open addressing: index into counts_, or -1
};

}  // namespace orvessa::simulation
