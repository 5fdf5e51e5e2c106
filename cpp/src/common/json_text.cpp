/*
 * Builds JSON text in a growing string. line and member lay out indented objects, integer and real
 * write numbers, and string writes quoted text from 8-, 16- or 32-bit units, each unit read as one
 * code point. Callers pass the nesting level and say whether a member is the first, since the
 * buffer keeps neither. Reals follow Python's repr layout, and non-finite values become the bare
 * words NaN, Infinity and -Infinity.
 */
#include "orvessa/common/json_text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace orvessa {

// Two spaces per level, so level 0 starts the line with no indentation.
void JsonText::line(int level) {
  text_.push_back('\n');
  text_.append(static_cast<std::size_t>(2 * level), ' ');
}

// The comma goes before the newline, so each separator ends the previous member's line.
void JsonText::member(std::string_view quoted_key, int level, bool first) {
  if (!first) text_.push_back(',');
  line(level);
  text_.append(quoted_key);
  text_.append(": ");
}

void JsonText::integer(std::int64_t value) {
  // 24 characters hold any int64; the longest needs 20, counting the minus sign.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  text_.append(digits, end);
}

void JsonText::real(double value) {
  if (std::isnan(value)) {
    text_.append("NaN");
  } else if (std::isinf(value)) {
    text_.append(value > 0 ? "Infinity" : "-Infinity");
  } else {
    shortest(value);
  }
}

// The shortest digits that read back as the same number (std::to_chars picks them as Python's
// own conversion does: shortest, then nearest), laid out as Python's repr lays them out:
// positional with at least one fractional digit when the decimal point falls within the digits
// or up to 16 places after the first or 4 before it, else d.ddde+XX with at least two exponent
// digits.
void JsonText::shortest(double value) {
  // Shortest round-trip digits in scientific form, for example 0.00012 gives "1.2e-04".
  char form[32];
  const auto end =
      std::to_chars(form, form + sizeof form, value, std::chars_format::scientific).ptr;
  const char* p = form;
  if (*p == '-') text_.push_back(*p++);
  // The significand's digits without the point; a double needs at most 17.
  char digits[20];
  std::size_t count = 0;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  int exponent = 0;
  // to_chars always writes a sign after 'e', and from_chars would not accept '+', so both are
  // skipped and the sign is applied by hand.
  ++p;  // 'e'
  const bool negative = *p == '-';
  ++p;  // sign
  std::from_chars(p, end, exponent);
  if (negative) exponent = -exponent;

  const int point = exponent + 1;  // digits before the decimal point
  // Example: 1.2e-04 gives point -3 and the text 0.00012, but 1e-05 gives point -4 and stays
  // 1e-05; 1e15 has point 16 and prints positionally, while 1e16 has point 17 and becomes 1e+16.
  if (point <= -4 || point > 16) {
    text_.push_back(digits[0]);
    if (count > 1) {
      text_.push_back('.');
      text_.append(digits + 1, count - 1);
    }
    text_.push_back('e');
    text_.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    // Pads one-digit exponents, so the output is 1e-05 and not 1e-5.
    if (magnitude < 10) text_.push_back('0');
    char power[8];
    text_.append(power, std::to_chars(power, power + sizeof power, magnitude).ptr);
  } else if (point <= 0) {
    text_.append("0.");
    text_.append(static_cast<std::size_t>(-point), '0');
    text_.append(digits, count);
  } else if (static_cast<std::size_t>(point) >= count) {
    text_.append(digits, count);
    text_.append(static_cast<std::size_t>(point) - count, '0');
    text_.append(".0");
  } else {
    const auto whole = static_cast<std::size_t>(point);
    text_.append(digits, whole);
    text_.push_back('.');
    text_.append(digits + whole, count - whole);
  }
}

void JsonText::escape(std::uint32_t code_point) {
  constexpr char hex[] = "0123456789abcdef";
  char unit[6] = {'\\', 'u'};
  for (int k = 0; k < 4; ++k) unit[2 + k] = hex[(code_point >> (12 - 4 * k)) & 0xf];
  text_.append(unit, sizeof unit);
}

template <class Unit>
void JsonText::quoted(std::span<const Unit> code_points) {
  text_.push_back('"');
  std::size_t k = 0;
  const std::size_t n = code_points.size();
  while (k < n) {
    // The longest run of characters written as they are, appended at once.
    std::size_t run = k;
    while (run < n && code_points[run] >= 0x20 && code_points[run] < 0x7f &&
           code_points[run] != '"' && code_points[run] != '\\') {
      ++run;
    }
    if (run > k) {
      // Wider units are narrowed one by one, which loses nothing because the run holds only values
      // below 0x7f.
      if constexpr (sizeof(Unit) == 1) {
        text_.append(reinterpret_cast<const char*>(code_points.data() + k), run - k);
      } else {
        const std::size_t start = text_.size();
        text_.resize(start + (run - k));
        for (std::size_t j = k; j < run; ++j) {
          text_[start + (j - k)] = static_cast<char>(code_points[j]);
        }
      }
      k = run;
      // A run that ends before the input does stops at a unit that must be escaped.
      if (k == n) break;
    }
    // Control characters, DEL and every unit of 0x7f or more are escaped, so the output is all
    // ASCII.
    const auto c = static_cast<std::uint32_t>(code_points[k++]);
    switch (c) {
      case '"':
        text_.append("\\\"");
        break;
      case '\\':
        text_.append("\\\\");
        break;
      case '\b':
        text_.append("\\b");
        break;
      case '\f':
        text_.append("\\f");
        break;
      case '\n':
        text_.append("\\n");
        break;
      case '\r':
        text_.append("\\r");
        break;
      case '\t':
        text_.append("\\t");
        break;
      default:
        if (c > 0xffff) {
          const std::uint32_t v = c - 0x10000;
          escape(0xd800 | ((v >> 10) & 0x3ff));
          escape(0xdc00 | (v & 0x3ff));
        } else {
          escape(c);
        }
    }
  }
  text_.push_back('"');
}

void JsonText::string(std::span<const std::uint8_t> code_points) { quoted(code_points); }
void JsonText::string(std::span<const std::uint16_t> code_points) { quoted(code_points); }
void JsonText::string(std::span<const std::uint32_t> code_points) { quoted(code_points); }

}  // namespace orvessa
