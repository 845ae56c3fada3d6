/*
 * Reads and changes the process environment, and finds the running executable and canonical paths.
 * Values are checked as UTF-8 when read, not when set, and lookups through EnvLookup end in that
 * same read. The path functions return the system error on failure; the environment functions give
 * only nullopt or false.
 */
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "kelvo_base/os/environment.hpp"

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
    std::size_t n;
    char32_t cp;
    if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 80 80 decodes to 0, below 0x800, and F4 90
    // 80 80 to 0x110000.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

std::optional<std::string> process_lookup(const void*, std::string_view name) {
  return environment_variable(name);
}

}  // namespace

// An unset variable and one whose value is not valid UTF-8 both give nullopt, so callers cannot
// tell them apart.
std::optional<std::string> environment_variable(std::string_view name) {
  const char* v = ::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  if (!valid_utf8(value)) return std::nullopt;
  return value;
}

// nullopt removes the variable, while an empty string keeps it set with an empty value.
bool set_environment_variable(std::string_view name, const std::optional<std::string>& value) {
  const std::string n(name);
  if (!value) return ::unsetenv(n.c_str()) == 0;
  return ::setenv(n.c_str(), value->c_str(), 1) == 0;
}

EnvLookup EnvLookup::process() { return EnvLookup(&process_lookup, nullptr); }

OsResult<std::filesystem::path> executable_path() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::unexpected(OsError::last());
    // readlink cuts a long target silently and adds no terminator, so a completely filled buffer
    // counts as cut and is doubled.
    if (static_cast<std::size_t>(n) < buf.size()) return std::filesystem::path(std::string(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

OsResult<std::filesystem::path> final_path(const std::filesystem::path& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return std::unexpected(OsError::last());
  std::filesystem::path out(std::string{r});
  ::free(r);
  return out;
}

}  // namespace kelvo_base::os
