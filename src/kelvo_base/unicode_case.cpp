/*
 * Lowercases UTF-8 text one code point at a time through a sorted mapping table, and writes code
 * points without an entry back unchanged.
 */
#include "kelvo_base/unicode_case.hpp"

#include <algorithm>

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/utf8.hpp"

namespace kelvo_base::unicode {

namespace {

struct LowerMapping {
  char32_t from;
  char32_t to;
};

constexpr LowerMapping kLower[] = {
#include "kelvo_base/lowercase_table.inc"
};

}  // namespace

std::string lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The loop has no step of its own: next_code_point moves i past what it read.
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = legacy_json::next_code_point(text, i);
    if (cp == 0x130) {
      // The one code point whose lowercase form is two: "i" and a combining dot above.
      utf8::append(out, U'i');
      utf8::append(out, 0x307);
      continue;
    }
    // The binary search needs kLower ordered by `from`.
    auto it = std::lower_bound(std::begin(kLower), std::end(kLower), cp,
                               [](const LowerMapping& m, char32_t c) { return m.from < c; });
    utf8::append(out, (it != std::end(kLower) && it->from == cp) ? it->to : cp);
  }
  return out;
}

}  // namespace kelvo_base::unicode
