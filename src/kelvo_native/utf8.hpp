#pragma once
// UTF-8 helpers of this library: code points in and out, lossy decoding, white space.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_native::utf8 {

// The code point at i, advancing i; a maximal invalid subsequence gives U+FFFD and is
// consumed whole (the standard lossy decoding).
char32_t next(std::string_view s, std::size_t& i);
void append(std::string& out, char32_t cp);

// Invalid sequences replaced by U+FFFD.
std::string lossy(std::string_view bytes);
std::u32string to_code_points(std::string_view text);
std::string from_code_points(std::u32string_view cps);

// White space as Python's str.isspace sees it (also U+001C to U+001F).
bool is_python_space(char32_t c);

}  // namespace kelvo_native::utf8
