#pragma once
// JSON text written piece by piece in the layout of Python's `json` module with `indent=2` and
// its default ASCII-only output, so that text written here equals that writer's byte for byte.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvessa {

class JsonText {
 public:
  const std::string& text() const noexcept { return text_; }
  std::size_t size() const noexcept { return text_.size(); }
  void reserve(std::size_t size) { text_.reserve(size); }
  // Drops everything written after the first `size` characters.
  void truncate(std::size_t size) { text_.resize(size); }

  void raw(std::string_view piece) { text_.append(piece); }
  void raw(char c) { text_.push_back(c); }
  // A line break and the indentation of nesting `level` (two spaces a level).
  void line(int level);
  // `"key": ` on a new line at nesting `level`, after a comma unless it is the first member.
  void member(std::string_view quoted_key, int level, bool first);

  void integer(std::int64_t value);
  // As `float.__repr__` writes a finite number; NaN and the infinities as JSON's writer names them.
  void real(double value);
  // A quoted string of code points (a Python string's 1, 2 or 4-byte storage): printable ASCII
  // as it is except `"` and `\`, which are escaped, the usual short escapes for \b \f \n \r \t,
  // and every other code point as \uXXXX (lower-case hex, a surrogate pair above U+FFFF).
  void string(std::span<const std::uint8_t> code_points);
  void string(std::span<const std::uint16_t> code_points);
  void string(std::span<const std::uint32_t> code_points);

 private:
  template <class Unit>
  void quoted(std::span<const Unit> code_points);
  void escape(std::uint32_t code_point);
  void shortest(double value);

  std::string text_;
};

}  // namespace orvessa
