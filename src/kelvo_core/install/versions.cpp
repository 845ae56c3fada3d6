/*
 * Turns version texts into a numeric core and textual pre-release identifiers, then orders two of
 * them. Parsing trims the text, cuts it at the first "+" and then at the first "-", and splits
 * both parts at dots; one bad piece makes the whole text unparsable, which the comparison passes
 * on as no answer. The comparison settles on the cores first, then on whether a pre-release
 * exists, and only then on the identifiers.
 */
#include "kelvo_core/install/versions.hpp"

#include <algorithm>

#include "kelvo_base/legacy_json.hpp"

namespace kelvo_core::refresh {

namespace {

// The characters with the Unicode White_Space property.
bool unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without white space at either end. Only valid sequences are white space, so a
// malformed byte stops the trimming where it stands.
std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    const char32_t c = kelvo_base::legacy_json::next_code_point(text, next);
    if (c == 0xFFFD || !unicode_white_space(c)) break;
    start = next;
  }
  text.remove_prefix(start);
  // From the end: white space code points are 1 to 3 bytes long; try each length.
  for (;;) {
    bool trimmed = false;
    for (std::size_t len = 1; len <= 3 && len <= text.size() && !trimmed; ++len) {
      const std::size_t at = text.size() - len;
      std::size_t next = at;
      const char32_t c = kelvo_base::legacy_json::next_code_point(text, next);
      // The sequence must end exactly at the end of the text. For "1.0" followed by U+00A0 (bytes
      // C2 A0), length 1 sees only a stray A0; length 2 decodes the whole character and removes
      // both bytes.
      if (next == text.size() && c != 0xFFFD && unicode_white_space(c)) {
        text.remove_suffix(len);
        trimmed = true;
      }
    }
    if (!trimmed) return text;
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits only and within 64 bits.
std::optional<std::uint64_t> number_of(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap: 18446744073709551615 still passes,
    // while a last digit of 6 gives no number.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t dot = text.find('.');
    // Empty pieces are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty
    // piece. The callers rely on this to refuse stray dots.
    pieces.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return pieces;
    text.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
  const auto x = number_of(a);
  const auto y = number_of(b);
  // Digits too large for 64 bits have no number here, so they compare as text and rank above every
  // number that fits.
  if (x && y) return *x <=> *y;
  if (x) return std::strong_ordering::less;
  if (y) return std::strong_ordering::greater;
  // Byte order of UTF-8 is code point order; the shorter of a prefix pair is less.
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace

std::optional<ParsedVersion> parse_version(std::string_view text) {
  text = trim_white_space(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // Cut before the dash is looked for, so "1.0+a-b" is a release and not a pre-release.
  text = text.substr(0, text.find('+'));
  const std::size_t dash = text.find('-');
  const std::string_view core = text.substr(0, dash);

  ParsedVersion out;
  for (std::string_view piece : split_dots(core)) {
    const auto value = number_of(piece);
    if (!value) return std::nullopt;
    out.core.push_back(*value);
  }
  if (dash != std::string_view::npos) {
    for (std::string_view piece : split_dots(text.substr(dash + 1))) {
      if (piece.empty()) return std::nullopt;
      out.prerelease.emplace_back(piece);
    }
  }
  return out;
}

std::optional<std::strong_ordering> compare_versions(std::string_view first, std::string_view second) {
  const auto a = parse_version(first);
  if (!a) return std::nullopt;
  const auto b = parse_version(second);
  if (!b) return std::nullopt;

  const std::size_t width = std::max(a->core.size(), b->core.size());
  for (std::size_t i = 0; i < width; ++i) {
    const std::uint64_t x = i < a->core.size() ? a->core[i] : 0;
    const std::uint64_t y = i < b->core.size() ? b->core[i] : 0;
    if (x != y) return x <=> y;
  }

  // One list is empty here, so equal sizes can only mean two releases.
  if (a->prerelease.empty() || b->prerelease.empty()) {
    // A release is greater than any pre-release of the same core.
    return b->prerelease.size() == a->prerelease.size() ? std::strong_ordering::equal
           : a->prerelease.empty()                       ? std::strong_ordering::greater
                                                         : std::strong_ordering::less;
  }
  const std::size_t common = std::min(a->prerelease.size(), b->prerelease.size());
  for (std::size_t i = 0; i < common; ++i) {
    const auto order = compare_identifiers(a->prerelease[i], b->prerelease[i]);
    if (order != 0) return order;
  }
  // With the shared identifiers equal, the longer list is greater: "1.0-rc" comes before
  // "1.0-rc.1".
  return a->prerelease.size() <=> b->prerelease.size();
}

}  // namespace kelvo_core::refresh
