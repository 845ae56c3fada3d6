#pragma once
// Unicode text helpers for comparing user names: characters with their byte positions, the
// full lower-case mapping in context, and the White_Space property.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_core::unicode_case {

// One character of a UTF-8 text and the bytes it came from; an invalid sequence is one
// U+FFFD, so copying its bytes keeps the text as it was.
struct Char {
  char32_t cp;
  std::size_t offset;
  std::size_t length;
};
std::vector<Char> decode(std::string_view text);

// The full lower-case mapping of characters [first, last) of `text` (decoded as `chars`), as
// UTF-8: "İ" becomes "i" and a combining dot, and a capital sigma that ends a word becomes
// the final form (the one mapping that depends on the neighbouring characters).
std::string lower(std::string_view text, const std::vector<Char>& chars, std::size_t first, std::size_t last);
std::string lower(std::string_view text);

bool is_white_space(char32_t c);

}  // namespace kelvo_core::unicode_case
