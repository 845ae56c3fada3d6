// The platform-independent parts of the child-process layer: text conversions, the Windows
// command line and environment block, the retry of a start (pure, so both hosts test them).
#include <algorithm>
#include <cstdint>

#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/process.hpp"

namespace kelvo_base::os {

namespace {

char16_t fold_ascii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// Windows orders environment names by their upper-case form, code unit by code unit.
bool name_less(const std::u16string& a, const std::u16string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char16_t x, char16_t y) { return fold_ascii(x) < fold_ascii(y); });
}

}  // namespace

OsString os_string_from_utf8(std::string_view text) {
#ifdef _WIN32
  std::u16string u = utf8_to_utf16(text);
  return OsString(u.begin(), u.end());
#else
  return OsString(text);
#endif
}

std::string os_string_to_utf8(const OsString& text) {
#ifdef _WIN32
  return utf16_to_utf8(std::u16string(text.begin(), text.end()));
#else
  // Bytes that are not UTF-8 become U+FFFD, as they would in any text shown to a person.
  return utf16_to_utf8(utf8_to_utf16(text));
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

std::uint32_t start_retrying_internal_error(const std::function<std::uint32_t()>& start) {
  std::uint32_t answer = start();
  for (int retry = 0; retry < 2 && answer == kStartInternalError; ++retry) answer = start();
  return answer;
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
