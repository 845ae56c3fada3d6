#include "kelvo_core/jobs/redact.hpp"

#include <cstddef>

#include "kelvo_base/os/environment.hpp"
#include "kelvo_core/jobs/unicode_case.hpp"
#include "kelvo_prepare/path_rules.hpp"

namespace kelvo_core::redact {
namespace {

namespace uc = kelvo_core::unicode_case;

bool is_separator(char32_t c) { return c == U'/' || c == U'\\'; }

// Characters that end a path inside running text: quotes, brackets, punctuation that
// lists or labels things, and line breaks.
bool is_stop(char32_t c) {
  switch (c) {
    case U'"': case U'\'': case U'`': case U'\n': case U'\r': case U'\t':
    case U':': case U';': case U',': case U'(': case U')': case U'<': case U'>':
    case U'|': case U'[': case U']': case U'{': case U'}':
      return true;
    default:
      return false;
  }
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The last component of a profile path by the host's path rules (trailing separators
// ignored); none when the path ends in a root, a drive or a "..".
std::optional<std::string> last_component(std::string_view path) {
  namespace pr = kelvo_prepare::path_rules;
  const auto parts = pr::components(pr::host_style(), path);
  if (parts.empty() || parts.back().kind != pr::Kind::Name) return std::nullopt;
  return parts.back().text;
}

}  // namespace

std::optional<std::string> current_user() { return current_user(kelvo_base::os::EnvLookup::process()); }

std::optional<std::string> current_user(const kelvo_base::os::EnvLookup& env) {
  std::optional<std::string> name;
  for (const char* var : {"USERNAME", "USER", "LOGNAME"}) {
    name = env(var);
    if (name) break;
  }
  if (!name) {
    auto profile = env("USERPROFILE");
    if (!profile) profile = env("HOME");
    if (profile) name = last_component(*profile);
  }
  if (!name || uc::decode(*name).size() < 2) return std::nullopt;
  return name;
}

std::string redact_with(std::string_view text, const std::optional<std::string>& user) {
  const auto chars = uc::decode(text);
  std::optional<std::string> user_lower;
  if (user) user_lower = uc::lower(*user);
  // ASCII texts lower-case to ASCII and compare without building lowered copies; any other
  // component goes through the full mapping (U+212A KELVIN SIGN lowers to an ASCII "k").
  const bool user_ascii = user && is_ascii(*user);
  auto is_user = [&](std::size_t start, std::size_t stop, std::string_view component) {
    if (!user_lower) return false;
    if (user_ascii && is_ascii(component)) return ascii_iequals(component, *user);
    return uc::lower(text, chars, start, stop) == *user_lower;
  };

  std::string out;
  out.reserve(text.size());
  std::optional<std::string_view> previous;
  auto bytes = [&](std::size_t first, std::size_t last) {
    if (first == last) return std::string_view();
    std::size_t from = chars[first].offset;
    std::size_t to = last < chars.size() ? chars[last].offset : text.size();
    return text.substr(from, to - from);
  };

  std::size_t i = 0;
  while (i < chars.size()) {
    out.append(bytes(i, i + 1));
    if (!is_separator(chars[i].cp)) {
      previous.reset();
      ++i;
      continue;
    }
    std::size_t start = i + 1;
    std::size_t end = start;
    while (end < chars.size() && !is_separator(chars[end].cp) && !is_stop(chars[end].cp)) ++end;
    std::size_t stop = end;
    // Up to another separator a component may hold blanks (a folder "Alice Smith"); the last
    // component before running text ends at the first blank.
    if (end == chars.size() || !is_separator(chars[end].cp)) {
      stop = start;
      while (stop < end && !uc::is_white_space(chars[stop].cp)) ++stop;
    }
    std::string_view component = bytes(start, stop);
    bool replace = false;
    if (!component.empty()) {
      replace = (previous && (*previous == "home" || ascii_iequals(*previous, "users"))) ||
                is_user(start, stop, component);
    }
    if (replace) {
      out.append(kUserPlaceholder);
      previous = kUserPlaceholder;
    } else {
      out.append(component);
      previous = component;
    }
    i = stop;
  }
  return out;
}

std::string redact(std::string_view text) { return redact_with(text, current_user()); }

}  // namespace kelvo_core::redact
