/*
 * Quotes text for messages by decoding it one code point at a time, giving a few characters short
 * escapes and looking the rest up in a range table to choose between a hexadecimal escape and
 * plain UTF-8.
 */
#include "kelvo_base/debug_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/utf8.hpp"

namespace kelvo_base::debug_text {

namespace {

// Both ends are inclusive.
struct DebugEscapeRange {
  std::uint32_t first;
  std::uint32_t last;
};

// The binary search needs these ranges in ascending order and without overlap.
constexpr DebugEscapeRange kDebugEscapeRanges[] = {
#include "kelvo_base/debug_escape_table.inc"
};

}  // namespace

bool escaped_in_debug_form(char32_t cp) noexcept {
  if (cp > 0x10FFFF) return true;
  // The first range whose end is not below the code point.
  const auto* it = std::lower_bound(std::begin(kDebugEscapeRanges), std::end(kDebugEscapeRanges), cp,
                                    [](const DebugEscapeRange& r, char32_t c) { return r.last < c; });
  // With a range 10 to 20, both 15 and 5 find it as the first range ending at or above them; this
  // test accepts 15 and turns 5 away.
  return it != std::end(kDebugEscapeRanges) && it->first <= cp;
}

std::string debug_form(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t pos = 0;
  // `next_code_point` moves `pos` forward, which is what ends the loop.
  while (pos < text.size()) {
    const char32_t cp = legacy_json::next_code_point(text, pos);
    switch (cp) {
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (escaped_in_debug_form(cp)) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(cp));
      out += buffer;
    } else {
      utf8::append(out, cp);
    }
  }
  out += '"';
  return out;
}

}  // namespace kelvo_base::debug_text
