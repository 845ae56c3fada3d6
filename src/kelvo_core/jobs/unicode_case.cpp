#include "kelvo_core/jobs/unicode_case.hpp"

#include <algorithm>
#include <cstdint>

namespace kelvo_core::unicode_case {
namespace {

struct LowerRun {
  char32_t first;
  char32_t last;
  std::int32_t stride;
  std::int32_t delta;
};

struct CaseClassRange {
  char32_t first;
  char32_t last;
  int klass;
};

#include "kelvo_core/jobs/unicode_case_tables.inc"

constexpr int kCased = 1;
constexpr int kCaseIgnorable = 2;

int case_class(char32_t c) {
  auto it = std::upper_bound(std::begin(kCaseClasses), std::end(kCaseClasses), c,
                             [](char32_t v, const CaseClassRange& r) { return v < r.first; });
  if (it == std::begin(kCaseClasses)) return 0;
  --it;
  return c <= it->last ? it->klass : 0;
}

char32_t lower_simple(char32_t c) {
  if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c + 32 : c;
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), c,
                             [](char32_t v, const LowerRun& r) { return v < r.first; });
  if (it == std::begin(kLowerRuns)) return c;
  --it;
  if (c > it->last || (c - it->first) % static_cast<char32_t>(it->stride) != 0) return c;
  return static_cast<char32_t>(static_cast<std::int64_t>(c) + it->delta);
}

// A capital sigma takes the final form when a cased letter precedes it and none follows,
// case-ignorable characters (apostrophes, combining marks) being skipped on both sides.
bool final_sigma(const std::vector<Char>& text, std::size_t first, std::size_t last, std::size_t i) {
  std::size_t j = i;
  bool cased_before = false;
  while (j > first) {
    --j;
    int k = case_class(text[j].cp);
    if (k == kCaseIgnorable) continue;
    cased_before = k == kCased;
    break;
  }
  if (!cased_before) return false;
  for (j = i + 1; j < last; ++j) {
    int k = case_class(text[j].cp);
    if (k == kCaseIgnorable) continue;
    return k != kCased;
  }
  return true;
}

}  // namespace

std::vector<Char> decode(std::string_view s) {
  std::vector<Char> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b < 0x80) {
      len = 1, cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07, min = 0x10000;
    }
    bool ok = len != 0 && s.size() - i >= len;
    for (std::size_t k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) {
      out.push_back({U'\uFFFD', i, 1});
      ++i;
      continue;
    }
    out.push_back({cp, i, len});
    i += len;
  }
  return out;
}

std::u32string lower(const std::vector<Char>& text, std::size_t first, std::size_t last) {
  std::u32string out;
  out.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    char32_t c = text[i].cp;
    if (c == 0x0130) {
      out += U'i';
      out += U'\u0307';
    } else if (c == 0x03A3) {
      out += final_sigma(text, first, last, i) ? U'\u03C2' : U'\u03C3';
    } else {
      out += lower_simple(c);
    }
  }
  return out;
}

std::u32string lower(std::string_view text) {
  auto chars = decode(text);
  return lower(chars, 0, chars.size());
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace kelvo_core::unicode_case
