// The platform-independent parts of the child-process layer: text conversions, the Windows
// command line and environment block (pure, so both hosts test them).
#include <algorithm>
#include <cstdint>

#include "kelvo_base/os/process.hpp"

namespace kelvo_base::os {

namespace {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at i; an invalid one yields U+FFFD and consumes its maximal
// invalid prefix (at least one byte).
char32_t decode_utf8(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return 0xFFFD;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) {
      i = j;
      return 0xFFFD;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    if (b < lo || b > hi) {
      i = j;
      return 0xFFFD;
    }
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

[[maybe_unused]] std::u16string utf8_to_u16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = decode_utf8(s, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

template <class Char>
[[maybe_unused]] std::string u16_to_utf8(std::basic_string_view<Char> s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t u = static_cast<char16_t>(s[i]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size()) {
      char32_t v = static_cast<char16_t>(s[i + 1]);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    append_utf8(out, u);
  }
  return out;
}

char16_t fold_ascii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// Windows orders environment names by their upper-case form, code unit by code unit.
bool name_less(const std::u16string& a, const std::u16string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char16_t x, char16_t y) { return fold_ascii(x) < fold_ascii(y); });
}

}  // namespace

OsString os_string_from_utf8(std::string_view text) {
#ifdef _WIN32
  std::u16string u = utf8_to_u16(text);
  return OsString(u.begin(), u.end());
#else
  return OsString(text);
#endif
}

std::string os_string_to_utf8(const OsString& text) {
#ifdef _WIN32
  return u16_to_utf8(std::wstring_view(text));
#else
  // Bytes that are not UTF-8 become U+FFFD, as they would in any text shown to a person.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t cp = decode_utf8(text, i);
    if (cp == 0xFFFD && !(i - start == 3 && text.compare(start, 3, "\xEF\xBF\xBD") == 0)) {
      append_utf8(out, 0xFFFD);
    } else {
      out.append(text, start, i - start);
    }
  }
  return out;
#endif
}

std::u16string windows_command_line(const std::vector<std::u16string>& args) {
  std::u16string line;
  for (std::size_t n = 0; n < args.size(); ++n) {
    const std::u16string& arg = args[n];
    if (n > 0) line.push_back(u' ');
    if (n == 0) {
      // The program name is read up to the next quotation mark or blank, without any escape
      // rule; it cannot hold a quotation mark on Windows anyway.
      const bool quote = arg.empty() || arg.find_first_of(u" \t") != std::u16string::npos;
      if (quote) line.push_back(u'"');
      line += arg;
      if (quote) line.push_back(u'"');
      continue;
    }
    const bool quote = arg.empty() || arg.find_first_of(u" \t\n\v\"") != std::u16string::npos;
    if (!quote) {
      line += arg;
      continue;
    }
    line.push_back(u'"');
    std::size_t backslashes = 0;
    for (char16_t c : arg) {
      if (c == u'\\') {
        ++backslashes;
        continue;
      }
      if (c == u'"') {
        // Each backslash before a quotation mark is doubled and the mark escaped.
        line.append(backslashes * 2 + 1, u'\\');
      } else {
        line.append(backslashes, u'\\');
      }
      backslashes = 0;
      line.push_back(c);
    }
    // Backslashes before the closing quotation mark are doubled so it stays a delimiter.
    line.append(backslashes * 2, u'\\');
    line.push_back(u'"');
  }
  return line;
}

std::u16string windows_environment_block(const std::vector<std::pair<std::u16string, std::u16string>>& env) {
  std::vector<const std::pair<std::u16string, std::u16string>*> sorted;
  sorted.reserve(env.size());
  for (const auto& entry : env) sorted.push_back(&entry);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return name_less(a->first, b->first); });
  std::u16string block;
  for (const auto* entry : sorted) {
    block += entry->first;
    block.push_back(u'=');
    block += entry->second;
    block.push_back(u'\0');
  }
  // An empty block still needs its two terminating NULs.
  if (sorted.empty()) block.push_back(u'\0');
  block.push_back(u'\0');
  return block;
}

EnvironmentPairs merged_environment(const EnvironmentPairs& pairs) {
  EnvironmentPairs out;
  out.reserve(pairs.size());
  for (const auto& [name, value] : pairs) {
    auto same = [&](const std::pair<OsString, OsString>& e) {
#ifdef _WIN32
      return e.first.size() == name.size() &&
             std::equal(e.first.begin(), e.first.end(), name.begin(), [](wchar_t a, wchar_t b) {
               return fold_ascii(static_cast<char16_t>(a)) == fold_ascii(static_cast<char16_t>(b));
             });
#else
      return e.first == name;
#endif
    };
    auto it = std::find_if(out.begin(), out.end(), same);
    if (it != out.end()) {
      it->second = value;
    } else {
      out.emplace_back(name, value);
    }
  }
  return out;
}

}  // namespace kelvo_base::os
