/*
 * Applies the lexical rules to real file system paths of the running host: it makes paths
 * absolute, follows what exists on disk, expands a leading "~", and writes references for
 * profiles. Each path is turned into 8-bit text, worked on by path_rules and turned back.
 * Resolving comes before comparing, because the containment and relative-path functions look only
 * at components. InstallationContext builds on both to choose between absolute and relative
 * references, and expand_profile_argument puts folders back in place of the placeholders that
 * profile_argument writes.
 */
#include "kelvo_prepare/paths.hpp"

#include <vector>

#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_prepare/path_rules.hpp"

namespace kelvo_prepare::paths {

namespace fs = std::filesystem;
namespace rules = path_rules;
using kelvo_base::KelvoError;
using kelvo_base::fail;

namespace {

const rules::Style kStyle = rules::host_style();

// The path's text in the 8-bit form the rules work on (lossless on both hosts).
std::string text_of(const fs::path& p) {
#ifdef _WIN32
  const std::wstring& w = p.native();
  // The cast relies on wchar_t being a 16-bit UTF-16 unit on Windows.
  return rules::wtf8_from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
#else
  return p.native();
#endif
}

fs::path path_of(std::string_view text) {
#ifdef _WIN32
  std::u16string u = rules::utf16_from_wtf8(text);
  return fs::path(std::wstring(reinterpret_cast<const wchar_t*>(u.data()), u.size()));
#else
  return fs::path(std::string(text));
#endif
}

// The message carries the lossy form, since the text itself is not valid Unicode at that point.
Result<std::string> strict_text(std::string_view text) {
  if (!rules::is_valid_unicode(text)) {
    return fail(KelvoError::invalid("path is not valid Unicode: " + rules::lossy(kStyle, text)));
  }
  return std::string(text);
}

bool is_separator(char c) { return c == '/' || (kStyle == rules::Style::Windows && c == '\\'); }

std::string parent_text(std::string_view text) {
  auto last = rules::split_last(kStyle, text);
  return last ? last->first : std::string();
}

// The position moves past the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Finds the longest leading part of the path that the system can resolve and appends the remaining
// names unchanged, so a path that does not exist yet still resolves. Because normalizing comes
// first, a ".." after a symbolic link removes the link's own name and does not lead to the parent
// of its target.
Result<std::string> resolve_text(std::string text) {
  if (!rules::is_absolute(kStyle, text)) {
    auto cwd = kelvo_base::os::current_dir();
    if (!cwd) return fail(KelvoError::io("Cannot read the working directory", std::move(cwd).error()));
    text = rules::join(kStyle, text_of(*cwd), text);
  }
  const std::string normal = rules::normalize(kStyle, text);
  std::string existing = normal;
  std::vector<std::string> tail;  // missing names, nearest to the end first
  for (;;) {
    auto final_path = kelvo_base::os::final_path(path_of(existing));
    if (final_path) {
      std::string out = rules::strip_final_prefix(rules::lossy(kStyle, text_of(*final_path)));
      // The names were collected from the end backwards, so they are joined in reverse. If
      // "/a/b/c" and "/a/b" fail but "/a" resolves to "/real", the tail holds c, b and the result
      // is "/real/b/c".
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) out = rules::join(kStyle, out, *it);
      return out;
    }
    auto last = rules::split_last(kStyle, existing);
    // Each pass removes one name, so the loop ends here at the latest, with the normalized text as
    // the answer when not even the root resolves.
    if (!last) return normal;
    tail.push_back(std::move(last->second));
    existing = std::move(last->first);
  }
}

}  // namespace

Result<fs::path> resolve(const fs::path& p) { return path_of(KELVO_TRY(resolve_text(text_of(p)))); }

// Resolves only the parent and joins the last name back as written, so a symbolic link in the last
// place is not followed. A path with no last name, such as a root, is resolved whole.
Result<fs::path> resolve_keeping_name(const fs::path& p) {
  std::string text = text_of(p);
  if (!rules::is_absolute(kStyle, text)) {
    auto cwd = kelvo_base::os::current_dir();
    if (!cwd) return fail(KelvoError::io("Cannot read the working directory", std::move(cwd).error()));
    text = rules::join(kStyle, text_of(*cwd), text);
  }
  auto last = rules::split_last(kStyle, rules::normalize(kStyle, text));
  if (!last) return resolve(p);
  return path_of(rules::join(kStyle, KELVO_TRY(resolve_text(std::move(last->first))), last->second));
}

Result<fs::path> resolve_reference(const fs::path& p, const fs::path& base) {
  std::string text = text_of(p);
  if (rules::is_absolute(kStyle, text)) return resolve(p);
  // A relative base is allowed: the joined text is then still relative, and resolve_text puts the
  // working directory in front.
  return path_of(KELVO_TRY(resolve_text(rules::join(kStyle, text_of(base), text))));
}

fs::path expanduser(const fs::path& p) { return expanduser(p, kelvo_base::os::EnvLookup::process()); }

fs::path expanduser(const fs::path& p, const kelvo_base::os::EnvLookup& env) {
  const std::string text = text_of(p);
  if (text.empty() || !rules::is_valid_unicode(text) || text[0] != '~') return p;
  std::size_t i = 1;
  while (i < text.size() && !is_separator(text[i])) ++i;
  const std::string user = text.substr(1, i - 1);

  std::string home;
  if (kStyle == rules::Style::Windows) {
    if (auto profile = env("USERPROFILE")) {
      home = *profile;
    } else if (auto home_path = env("HOMEPATH")) {
      home = env("HOMEDRIVE").value_or("") + *home_path;
    } else {
      return p;
    }
  } else if (auto h = env("HOME")) {
    home = *h;
  } else {
    return p;
  }

  if (!user.empty()) {
    auto last = rules::split_last(kStyle, home);
    // Another user's home is taken to be a sibling of the current one: with "/home/ann" as home,
    // "~bob" becomes "/home/bob".
    if (last && last->second != user) home = rules::join(kStyle, last->first, user);
  }
  while (i < text.size() && is_separator(text[i])) ++i;
  if (i == text.size()) return path_of(home);
  // The separators after the "~" part were skipped because join would take a rest that starts with
  // one as rooted and drop the home folder.
  return path_of(rules::join(kStyle, home, std::string_view(text).substr(i)));
}

Result<std::string> path_string(const fs::path& p) { return strict_text(text_of(p)); }

Result<std::string> posix_spelling(const fs::path& p) {
  std::string s = KELVO_TRY(path_string(p));
  if (kStyle == rules::Style::Windows) replace_all(s, "\\", "/");
  return s;
}

std::string component_key(const fs::path& component) { return rules::key(kStyle, text_of(component)); }

bool is_relative_to(const fs::path& path, const fs::path& base) {
  return rules::is_relative_to(kStyle, text_of(path), text_of(base));
}

// Drops the leading components both paths share, adds ".." for each one left in start, then the
// rest of the path. From "/a/d" to "/a/b/c" the root and "a" are shared, which gives "../b/c".
// Equal paths give ".".
Result<std::string> relpath_posix(const fs::path& path, const fs::path& start) {
  const std::string path_text = text_of(path);
  const std::string start_text = text_of(start);
  auto p = rules::components(kStyle, path_text);
  auto s = rules::components(kStyle, start_text);
  std::size_t common = 0;
  while (common < p.size() && common < s.size() && p[common].kind == s[common].kind &&
         rules::key(kStyle, p[common].text) == rules::key(kStyle, s[common].text)) {
    ++common;
  }
  // Two absolute paths share at least the root or prefix, so nothing in common means different
  // drives or shares, between which no relative path exists.
  if (common == 0) {
    return fail(KelvoError::invalid("path is on mount " + rules::lossy(kStyle, path_text) + ", start on mount " +
                                    rules::lossy(kStyle, start_text)));
  }
  std::string out;
  auto add = [&out](std::string_view part) {
    if (!out.empty()) out += '/';
    out += part;
  };
  for (std::size_t i = common; i < s.size(); ++i) add("..");
  for (std::size_t i = common; i < p.size(); ++i) add(KELVO_TRY(strict_text(p[i].text)));
  if (out.empty()) return std::string(".");
  return out;
}

// True means outside the installation: the path lies outside the folder, or a base is given and
// lies outside it. It is false for a path inside the folder when the base is inside too or absent.
Result<bool> InstallationContext::scope(const fs::path& p, const std::optional<fs::path>& base) const {
  const fs::path folder = KELVO_TRY(resolve(folder_));
  const fs::path path = KELVO_TRY(resolve(p));
  if (!is_relative_to(path, folder)) return true;
  if (!base) return false;
  const fs::path resolved_base = KELVO_TRY(resolve(*base));
  return !is_relative_to(resolved_base, folder);
}

Result<std::string> InstallationContext::reference(const fs::path& p, const fs::path& base) const {
  const fs::path path = KELVO_TRY(resolve(p));
  // A relative reference is written only when both ends lie inside the installation folder, so
  // they keep their relation if that folder moves as a whole.
  if (KELVO_TRY(scope(path, base))) return path_string(path);
  const fs::path resolved_base = KELVO_TRY(resolve(base));
  return relpath_posix(path, resolved_base);
}

Result<std::string> InstallationContext::profile_argument(const fs::path& p, const fs::path& profile,
                                                          const std::optional<fs::path>& runtime_dir) const {
  if (runtime_dir) {
    const fs::path path = KELVO_TRY(resolve(p));
    const fs::path folder = KELVO_TRY(resolve(*runtime_dir));
    if (is_relative_to(path, folder)) {
      // The folder's component count is where the remainder begins. If the path is the folder
      // itself, nothing follows and the result is "${runtime_dir}/".
      const std::size_t k = rules::components(kStyle, text_of(folder)).size();
      const auto parts = rules::components(kStyle, text_of(path));
      std::string out = "${runtime_dir}/";
      for (std::size_t i = k; i < parts.size(); ++i) {
        if (i > k) out += '/';
        out += KELVO_TRY(strict_text(parts[i].text));
      }
      return out;
    }
  }
  // A profile given as a bare file name has an empty parent, which resolving then turns into the
  // working directory.
  const fs::path base = path_of(parent_text(text_of(profile)));
  std::string ref = KELVO_TRY(reference(p, base));
  // The form of the reference tells which case applied: an absolute one stands alone, and only a
  // relative one gets the placeholder.
  if (rules::is_absolute(kStyle, ref)) return ref;
  return "${profile_dir}/" + ref;
}

Result<std::string> expand_profile_argument(std::string_view argument, const fs::path& profile,
                                            const std::optional<fs::path>& runtime_dir) {
  std::string out(argument);
  // Without a runtime folder its placeholder stays in the result as written, and no error is
  // raised.
  if (runtime_dir) {
    const fs::path folder = KELVO_TRY(resolve(*runtime_dir));
    replace_all(out, "${runtime_dir}", KELVO_TRY(posix_spelling(folder)));
  }
  const fs::path resolved_profile = KELVO_TRY(resolve(profile));
  const fs::path profile_dir = path_of(parent_text(text_of(resolved_profile)));
  replace_all(out, "${profile_dir}", KELVO_TRY(posix_spelling(profile_dir)));
  return out;
}

}  // namespace kelvo_prepare::paths
