#pragma once
// Unicode text helpers for comparing user names: decoding UTF-8 and full lower-case mapping.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_core::unicode_case {

// One character of a UTF-8 text and the bytes it came from. A byte that starts no valid
// sequence is one character of its own, U+FFFD, so that the original bytes survive a copy.
struct Char {
  char32_t cp;
  std::size_t offset;
  std::size_t length;
};
std::vector<Char> decode(std::string_view text);

// The full lower-case mapping of the Unicode character database, as text comparison ignoring
// case needs it: "İ" becomes "i" plus a combining dot, and a capital sigma at the end of a
// word becomes the final form.
std::u32string lower(const std::vector<Char>& text, std::size_t first, std::size_t last);
std::u32string lower(std::string_view text);

// The White_Space property.
bool is_white_space(char32_t c);

}  // namespace kelvo_core::unicode_case
