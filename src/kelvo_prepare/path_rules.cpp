/*
 * Splits path text into prefix, root, dot and name components for either host style, and builds
 * the joining, normalizing and comparing rules on that split without touching the file system. For
 * Windows text parse_prefix runs first, because the kind of prefix decides which separators count
 * and whether a root is implied; split_body then cuts up the rest, and render turns components
 * back into text. A second group of functions shares one UTF-8 decoder for validation, lossy text
 * and the conversion to UTF-16. Nothing is remembered between calls.
 */
#include "kelvo_base/unicode_case.hpp"
#include "kelvo_base/utf8.hpp"
#include "kelvo_prepare/path_rules.hpp"

#include <algorithm>
#include <cstdint>

namespace kelvo_prepare::path_rules {

namespace {

enum class PrefixKind { Disk, Unc, Device, Verbatim, VerbatimDisk, VerbatimUnc };

struct Prefix {
  std::size_t len;
  PrefixKind kind;
  bool verbatim() const {
    return kind == PrefixKind::Verbatim || kind == PrefixKind::VerbatimDisk || kind == PrefixKind::VerbatimUnc;
  }
};

bool any_sep(char c) { return c == '\\' || c == '/'; }
bool ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the name that starts at `from`, up to the next separator or the end.
std::size_t name_len(std::string_view s, std::size_t from, bool verbatim) {
  std::size_t i = from;
  while (i < s.size() && !(verbatim ? s[i] == '\\' : any_sep(s[i]))) ++i;
  return i - from;
}

// The tests run from the most specific spelling to the least: a verbatim or device prefix also
// starts with two separators, so the UNC test further down would otherwise take "?" or "." for a
// server name. The returned length excludes the separator that follows the prefix.
std::optional<Prefix> parse_prefix(std::string_view s) {
  if (s.starts_with("\\\\?\\")) {
    std::string_view rest = s.substr(4);
    if (rest.starts_with("UNC\\")) {
      std::size_t server = name_len(s, 8, true);
      std::size_t len = 8 + server;
      if (len < s.size()) {
        std::size_t share = name_len(s, len + 1, true);
        // The share counts only when it has a name. For "\\?\UNC\srv\share\x" the server ends at
        // 11, the share starts at 12 and is 5 long, so the prefix is 17 characters.
        if (share > 0) len += 1 + share;
      }
      return Prefix{len, PrefixKind::VerbatimUnc};
    }
    // Only an exact drive counts after a verbatim prefix.
    if (rest.size() >= 2 && ascii_alpha(rest[0]) && rest[1] == ':' && (rest.size() == 2 || rest[2] == '\\')) {
      return Prefix{6, PrefixKind::VerbatimDisk};
    }
    return Prefix{4 + name_len(s, 4, true), PrefixKind::Verbatim};
  }
  if (s.size() >= 4 && any_sep(s[0]) && any_sep(s[1]) && s[2] == '.' && any_sep(s[3])) {
    return Prefix{4 + name_len(s, 4, false), PrefixKind::Device};
  }
  if (s.size() >= 2 && any_sep(s[0]) && any_sep(s[1])) {
    std::size_t server = name_len(s, 2, false);
    if (server > 0 && 2 + server < s.size()) {
      std::size_t share = name_len(s, 3 + server, false);
      // For "\\srv\share\x" the server is 3 long and the share 5, giving 3 + 3 + 5 = 11. Without
      // both names there is no prefix, and the text is treated as a plain rooted path.
      if (share > 0) return Prefix{3 + server + share, PrefixKind::Unc};
    }
    return std::nullopt;
  }
  if (s.size() >= 2 && ascii_alpha(s[0]) && s[1] == ':') return Prefix{2, PrefixKind::Disk};
  return std::nullopt;
}

bool is_bare_drive(std::string_view s) { return s.size() == 2 && ascii_alpha(s[0]) && s[1] == ':'; }

// An empty text gets no separator, since one would turn a relative path into a rooted one. A bare
// drive gets none either: "C:" and "x" must stay "C:x", which is relative to the drive's current
// folder, and not become "C:\x".
bool needs_separator(Style st, std::string_view s) {
  if (s.empty()) return false;
  if (st == Style::Posix) return s.back() != '/';
  return !any_sep(s.back()) && !is_bare_drive(s);
}

void push_name(Style st, std::string& s, std::string_view name) {
  if (needs_separator(st, s)) s += (st == Style::Windows ? '\\' : '/');
  s += name;
}

// A root adds its separator directly after the prefix, and push_name then sees that separator and
// adds no second one. A UNC prefix with its implied root therefore renders with a trailing
// separator, "\\srv\share\".
std::string render(Style st, const std::vector<Component>& parts) {
  std::string s;
  for (const auto& c : parts) {
    switch (c.kind) {
      case Kind::Prefix: s += c.text; break;
      case Kind::Root: s += (st == Style::Windows ? '\\' : '/'); break;
      default: push_name(st, s, c.text); break;
    }
  }
  return s;
}

void split_body(std::string_view body, bool (*is_sep)(char), bool keep_dots, std::vector<Component>& out) {
  std::size_t i = 0;
  // The bound includes body.size() so that an empty body or a trailing separator ends in one
  // harmless empty piece. After the last piece j equals the size, so i becomes size + 1 and the
  // loop stops.
  while (i <= body.size()) {
    std::size_t j = i;
    while (j < body.size() && !is_sep(body[j])) ++j;
    std::string_view piece = body.substr(i, j - i);
    if (piece.empty()) {
      // doubled or trailing separators give no component
    } else if (piece == ".") {
      // After a verbatim prefix a dot is kept as a component; elsewhere it is dropped here, and
      // components adds a leading one itself.
      if (keep_dots) out.push_back({Kind::CurDir, "."});
    } else if (piece == "..") {
      out.push_back({Kind::ParentDir, ".."});
    } else {
      out.push_back({Kind::Name, std::string(piece)});
    }
    i = j + 1;
  }
}

bool only_backslash(char c) { return c == '\\'; }
bool only_slash(char c) { return c == '/'; }

// Where a well-formed sequence starts with `b`: its length and the range of its second byte.
struct Lead {
  int len;
  unsigned char lo, hi;
};

// The narrowed second-byte ranges shut out overlong forms (after E0 and F0) and values above
// U+10FFFF (after F4). Continuation bytes, C0, C1 and F5 upwards start nothing and give none.
std::optional<Lead> lead(unsigned char b, bool allow_surrogates) {
  if (b >= 0xC2 && b <= 0xDF) return Lead{2, 0x80, 0xBF};
  if (b == 0xE0) return Lead{3, 0xA0, 0xBF};
  // ED A0 through ED BF would encode D800 to DFFF, so only the upper bound changes with the
  // surrogate setting.
  if (b == 0xED) return Lead{3, 0x80, static_cast<unsigned char>(allow_surrogates ? 0xBF : 0x9F)};
  if (b >= 0xE1 && b <= 0xEF) return Lead{3, 0x80, 0xBF};
  if (b == 0xF0) return Lead{4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return Lead{4, 0x80, 0xBF};
  if (b == 0xF4) return Lead{4, 0x80, 0x8F};
  return std::nullopt;
}

// Decodes one sequence at `i`. Returns the code point and its length, or the number of bytes
// of the maximal invalid subpart (code point none).
struct Decoded {
  std::optional<char32_t> cp;
  std::size_t len;
};

// Needs i inside the text. The length is at least 1 even on failure, which is what lets the
// callers' loops move forward on bad input.
Decoded decode(std::string_view s, std::size_t i, bool allow_surrogates) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  auto l = lead(b, allow_surrogates);
  if (!l) return {std::nullopt, 1};
  char32_t cp = b & (l->len == 2 ? 0x1F : l->len == 3 ? 0x0F : 0x07);
  for (int k = 1; k < l->len; ++k) {
    if (i + k >= s.size()) return {std::nullopt, static_cast<std::size_t>(k)};
    auto c = static_cast<unsigned char>(s[i + k]);
    unsigned char lo = k == 1 ? l->lo : 0x80;
    unsigned char hi = k == 1 ? l->hi : 0xBF;
    // The offending byte is not consumed, since it may start a sequence of its own: E2 82 41 fails
    // with length 2, and 41 is then decoded as "A".
    if (c < lo || c > hi) return {std::nullopt, static_cast<std::size_t>(k)};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, static_cast<std::size_t>(l->len)};
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

Style host_style() {
#ifdef _WIN32
  return Style::Windows;
#else
  return Style::Posix;
#endif
}

std::vector<Component> components(Style st, std::string_view s) {
  std::vector<Component> out;
  if (st == Style::Posix) {
    bool root = !s.empty() && s[0] == '/';
    if (root) out.push_back({Kind::Root, "/"});
    std::string_view body = root ? s.substr(1) : s;
    if (!root && (body == "." || body.starts_with("./"))) out.push_back({Kind::CurDir, "."});
    split_body(body, only_slash, false, out);
    return out;
  }
  auto pre = parse_prefix(s);
  std::size_t pos = 0;
  bool verbatim = pre && pre->verbatim();
  bool (*is_sep)(char) = verbatim ? only_backslash : any_sep;
  if (pre) {
    out.push_back({Kind::Prefix, std::string(s.substr(0, pre->len))});
    pos = pre->len;
  }
  bool physical_root = pos < s.size() && is_sep(s[pos]);
  if (physical_root) {
    out.push_back({Kind::Root, "\\"});
    ++pos;
  } else if (pre && (pre->kind == PrefixKind::Unc || pre->kind == PrefixKind::Device)) {
    // These prefixes imply a root even when the text ends right after them, so "\\srv\share" and
    // "\\srv\share\" give the same components.
    out.push_back({Kind::Root, "\\"});
  }
  bool has_root = physical_root || (pre && pre->kind != PrefixKind::Disk);
  std::string_view body = s.substr(pos);
  // Only a path without a root keeps its leading dot, which includes a drive-relative one such as
  // "C:.\x". Verbatim prefixes count as rooted here, so the dot that split_body keeps for them is
  // not added twice.
  if (!has_root && (body == "." || (body.size() >= 2 && body[0] == '.' && is_sep(body[1])))) {
    out.push_back({Kind::CurDir, "."});
  }
  split_body(body, is_sep, verbatim, out);
  return out;
}

bool is_absolute(Style st, std::string_view s) {
  if (st == Style::Posix) return !s.empty() && s[0] == '/';
  auto pre = parse_prefix(s);
  if (!pre) return false;
  if (pre->kind != PrefixKind::Disk) return true;
  // A drive alone is not enough: "C:x" depends on the drive's current folder, while "C:\x" does
  // not.
  return pre->len < s.size() && any_sep(s[pre->len]);
}

std::string join(Style st, std::string_view folder, std::string_view p) {
  if (st == Style::Posix) {
    if (!p.empty() && p[0] == '/') return std::string(p);
    std::string r(folder);
    push_name(st, r, p);
    return r;
  }
  if (is_absolute(st, p) || parse_prefix(p)) return std::string(p);
  // A rooted text takes over only the folder's prefix: "C:\a" joined with "\b" gives "C:\b".
  if (!p.empty() && any_sep(p[0])) {
    auto fp = parse_prefix(folder);
    return std::string(folder.substr(0, fp ? fp->len : 0)) + std::string(p);
  }
  std::string r(folder);
  if (needs_separator(st, r)) r += '\\';
  r += p;
  return r;
}

// The depth counts the names now at the end of the output, so a ".." can remove a name but never a
// prefix or root. With no name left it is dropped, also in a relative path: "a/../../b" becomes
// "b". Callers that need the meaning of a leading ".." must make the path absolute first.
std::string normalize(Style st, std::string_view path) {
  std::vector<Component> out;
  int depth = 0;
  for (auto& c : components(st, path)) {
    switch (c.kind) {
      case Kind::Prefix:
      case Kind::Root:
        out.push_back(std::move(c));
        break;
      case Kind::CurDir:
        break;
      case Kind::ParentDir:
        if (depth > 0) {
          out.pop_back();
          --depth;
        }
        break;
      case Kind::Name:
        out.push_back(std::move(c));
        ++depth;
        break;
    }
  }
  return render(st, out);
}

// Empty pieces are gone by the time the last component is looked at, so "/a/b/" still splits into
// "/a" and "b". A path ending in its root or in ".." gives none.
std::optional<std::pair<std::string, std::string>> split_last(Style st, std::string_view path) {
  auto parts = components(st, path);
  if (parts.empty() || parts.back().kind != Kind::Name) return std::nullopt;
  std::string name = std::move(parts.back().text);
  parts.pop_back();
  return std::make_pair(render(st, parts), std::move(name));
}

std::string key(Style st, std::string_view text) {
  std::string s = lossy(st, text);
  if (st == Style::Posix) return s;
  // Within a component a slash can remain in the prefix, so this makes "//srv/share" and
  // "\\srv\share" compare equal.
  std::replace(s.begin(), s.end(), '/', '\\');
  return kelvo_base::unicode::lowercase(s);
}

// Comparing whole components keeps "/ab" from counting as inside "/a". A path is relative to
// itself, and an empty base matches every path. A ".." is compared as written, so both paths
// should be normalized beforehand.
bool is_relative_to(Style st, std::string_view path, std::string_view base) {
  auto p = components(st, path);
  auto b = components(st, base);
  if (b.size() > p.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i].kind != p[i].kind || key(st, b[i].text) != key(st, p[i].text)) return false;
  }
  return true;
}

bool is_valid_unicode(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto d = decode(text, i, false);
    if (!d.cp) return false;
    i += d.len;
  }
  return true;
}

std::string lossy(Style st, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // With Windows rules the three bytes ED A0 80 decode as one surrogate and give one replacement
    // character; with POSIX rules each byte fails separately and gives three.
    auto d = decode(text, i, st == Style::Windows);
    if (d.cp && *d.cp >= 0xD800 && *d.cp <= 0xDFFF) {
      out += kReplacement;  // an unpaired surrogate of a Windows name
    } else if (d.cp) {
      out.append(text.substr(i, d.len));
    } else {
      out += kReplacement;
    }
    i += d.len;
  }
  return out;
}

std::string strip_final_prefix(std::string_view text) {
  // The UNC form must be tested first, because the shorter prefix matches it too and would leave
  // "UNC\srv\share" behind.
  if (text.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(text.substr(8));
  if (text.starts_with("\\\\?\\")) return std::string(text.substr(4));
  return std::string(text);
}

std::string wtf8_from_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra increment
      // below skips the second unit, which is already used.
      u = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    kelvo_base::utf8::append(out, u);
  }
  return out;
}

std::u16string utf16_from_wtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto d = decode(text, i, true);
    // A surrogate encoded in three bytes decodes normally here and goes back out as a single unit;
    // only malformed bytes turn into U+FFFD.
    char32_t cp = d.cp ? *d.cp : 0xFFFD;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += d.len;
  }
  return out;
}

}  // namespace kelvo_prepare::path_rules
