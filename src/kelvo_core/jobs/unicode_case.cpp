/*
 * Decodes UTF-8 text into characters that remember their byte positions, lowers a range of them
 * and tests for white space. The longer lower() must get the characters decode() made from that
 * same text, because it cuts the original bytes by their offsets. Runs without a capital sigma go
 * to the base library's mapping, while the sigma's form is decided here from its neighbours, using
 * a sorted class table.
 */
#include "kelvo_core/jobs/unicode_case.hpp"

#include <algorithm>
#include <iterator>

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/utf8.hpp"
#include "kelvo_base/unicode_case.hpp"

namespace kelvo_core::unicode_case {
namespace {

// Both ends are inclusive. The binary search in case_class() needs the ranges ordered by `first`
// and not overlapping.
struct CaseClassRange {
  char32_t first;
  char32_t last;
  int klass;
};

constexpr CaseClassRange kCaseClasses[] = {
#include "kelvo_core/jobs/case_classes_table.inc"
};

constexpr int kCased = 1;
constexpr int kCaseIgnorable = 2;
constexpr char32_t kCapitalSigma = 0x03A3;

// upper_bound finds the first range that starts after `c`, so only the one before it can hold `c`.
// A character before the first range or in a gap between ranges gets class 0.
int case_class(char32_t c) {
  auto it = std::upper_bound(std::begin(kCaseClasses), std::end(kCaseClasses), c,
                             [](char32_t v, const CaseClassRange& r) { return v < r.first; });
  if (it == std::begin(kCaseClasses)) return 0;
  --it;
  return c <= it->last ? it->klass : 0;
}

// A capital sigma takes the final form when a cased letter precedes it and none follows,
// case-ignorable characters (apostrophes, combining marks) being skipped on both sides.
bool final_sigma(const std::vector<Char>& chars, std::size_t first, std::size_t last, std::size_t i) {
  bool cased_before = false;
  // `j` is lowered inside the body, so the unsigned index stops at `first` and cannot wrap below
  // zero.
  for (std::size_t j = i; j > first;) {
    int k = case_class(chars[--j].cp);
    if (k == kCaseIgnorable) continue;
    cased_before = k == kCased;
    break;
  }
  if (!cased_before) return false;
  for (std::size_t j = i + 1; j < last; ++j) {
    int k = case_class(chars[j].cp);
    if (k == kCaseIgnorable) continue;
    return k != kCased;
  }
  return true;
}

}  // namespace

std::vector<Char> decode(std::string_view text) {
  std::vector<Char> out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    char32_t cp = kelvo_base::legacy_json::next_code_point(text, pos);
    out.push_back({cp, start, pos - start});
  }
  return out;
}

std::string lower(std::string_view text, const std::vector<Char>& chars, std::size_t first, std::size_t last) {
  auto bytes = [&](std::size_t from, std::size_t to) {
    std::size_t begin = chars[from].offset;
    // `to` may be one past the last character, which has no offset, so the end of the text stands
    // in for it.
    std::size_t end = to < chars.size() ? chars[to].offset : text.size();
    return text.substr(begin, end - begin);
  };
  std::string out;
  std::size_t run = first;  // start of the characters not yet lowered
  for (std::size_t i = first; i < last; ++i) {
    if (chars[i].cp != kCapitalSigma) continue;
    // For "ΑΣ", the run [0, 1) is lowered to "α" here, the sigma is appended as "ς", and `run`
    // becomes 2, which leaves nothing for the tail.
    if (run < i) out += kelvo_base::unicode::lowercase(bytes(run, i));
    kelvo_base::utf8::append(out, final_sigma(chars, first, last, i) ? U'\u03C2' : U'\u03C3');
    run = i + 1;
  }
  if (run < last) out += kelvo_base::unicode::lowercase(bytes(run, last));
  return out;
}

std::string lower(std::string_view text) {
  auto chars = decode(text);
  return lower(text, chars, 0, chars.size());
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
