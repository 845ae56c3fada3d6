/*
 * Reads and changes environment variables, handing out a value only if it is well-formed UTF-8.
 */
#include <cstdlib>
#include <cstdint>

#include "kelvo_base/os/env.hpp"

namespace kelvo_base::os {
namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    std::uint32_t min;
    if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // The minimum for each length catches overlong forms: C0 80 decodes to 0, below 0x80, and is
    // refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::optional<std::string> get_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // To the caller, a value that is not UTF-8 looks the same as an unset variable.
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

// Without a value the variable is removed; an empty string leaves it set but empty.
bool set_env(std::string_view name, const std::optional<std::string>& value) {
  std::string n(name);
  if (value) return ::setenv(n.c_str(), value->c_str(), 1) == 0;
  return ::unsetenv(n.c_str()) == 0;
}

}  // namespace kelvo_base::os
