/*
 * Converts between UTF-8 bytes and code points on top of two base library primitives. The decoding
 * loops hand their index to next, which moves it past what it read, so they have no step of their
 * own.
 */
#include "kelvo_native/utf8.hpp"

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/utf8.hpp"

namespace kelvo_native::utf8 {

char32_t next(std::string_view s, std::size_t& i) { return kelvo_base::legacy_json::next_code_point(s, i); }

void append(std::string& out, char32_t cp) { kelvo_base::utf8::append(out, cp); }

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t start = i;
    const char32_t cp = next(bytes, i);
    // A genuine U+FFFD is the only valid sequence that decodes to it.
    if (cp == 0xFFFD && bytes.substr(start, i - start) != "\xEF\xBF\xBD") {
      // For "a\xFFb" only the middle byte comes here, and the text grows from 3 bytes to 5.
      append(out, 0xFFFD);
    } else {
      // Valid sequences are copied byte for byte, not encoded again.
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

std::u32string to_code_points(std::string_view text) {
  std::u32string out;
  // A code point takes at least one byte of input, so this reserve is never too small.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) out.push_back(next(text, i));
  return out;
}

std::string from_code_points(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) append(out, c);
  return out;
}

bool is_python_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace kelvo_native::utf8
