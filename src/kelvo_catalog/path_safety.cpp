/*
 * Checks stored relative texts purely as text, and resolves or compares host paths. Both
 * comparisons go through component_key, so same_path and relative_within share one rule for letter
 * case and separators. They work on the spelling alone: links and ".." pieces are taken literally
 * unless the paths went through resolve first.
 */
#include "kelvo_catalog/path_safety.hpp"

#include <vector>

#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_base/unicode_case.hpp"

namespace kelvo_catalog::paths {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;

namespace {

bool host_is_windows() { return os::host_family() == os::HostFamily::Windows; }

std::vector<std::string> keys(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) out.push_back(component_key(os::path_to_utf8(part)));
  // A trailing separator leaves an empty last name; it names the same folder.
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

}  // namespace

std::string component_key(std::string_view utf8) {
  if (!host_is_windows()) return std::string(utf8);
  std::string text(utf8);
  // Iterating a path yields its root separator as a component, spelled as written; without this,
  // "C:/x" and "C:\x" would differ.
  for (char& c : text)
    if (c == '/') c = '\\';
  return kelvo_base::unicode::lowercase(text);
}

kelvo_base::Result<std::string> normalize_relative_path(std::string_view text) {
  std::string copy(text);
  for (char& c : copy)
    if (c == '\\') c = '/';
  // The pieces are views into `copy`, which must stay unchanged until the result is joined. For
  // "a\.\b//c" the pieces are "a", ".", "b", "" and "c", and the result is "a/b/c".
  std::vector<std::string_view> kept;
  std::string_view rest(copy);
  bool unsafe = copy.empty() || copy.front() == '/' || copy.find(':') != std::string::npos;
  while (!unsafe) {
    const auto slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (piece == "..") unsafe = true;
    if (!piece.empty() && piece != ".") kept.push_back(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (unsafe)
    return kelvo_base::fail(
        kelvo_base::KelvoError::invalid("unsafe relative path: " + kelvo_base::pyvalue::repr_str(text)));
  if (kept.empty()) return std::string(".");
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  return out;
}

fs::path strip_verbatim(fs::path path) {
  if (!host_is_windows()) return path;
  const std::string text = os::path_to_utf8(path);
  // A path that is not valid Unicode has no text form that would survive the round trip.
  if (os::path_from_utf8(text) != path) return path;
  if (text.starts_with("\\\\?\\UNC\\")) return os::path_from_utf8("\\\\" + text.substr(8));
  // The size test guards text[5], the colon in "\\?\C:\x". Other verbatim forms, such as volume
  // names, keep the prefix because they mean nothing without it.
  if (text.starts_with("\\\\?\\") && text.size() >= 6 && text[5] == ':')
    return os::path_from_utf8(text.substr(4));
  return path;
}

namespace {

// The file system's own spelling of an existing path, links followed.
std::optional<fs::path> canonical_form(const fs::path& p) {
  if (p.empty()) return std::nullopt;
  auto final = os::final_path(p);
  if (!final) return std::nullopt;
  return std::move(*final);
}

}  // namespace

fs::path resolve(const fs::path& path) {
  if (auto c = canonical_form(path)) return strip_verbatim(std::move(*c));
  fs::path full = path;
  if (!path.empty()) {
    // Missing names cannot be looked up on disk, so ".." is removed textually before the walk
    // upwards. If no absolute form can be had, the path is used as given.
    if (auto absolute = os::absolute(path)) full = absolute->lexically_normal();
  }
  // Names are gathered from the last one upwards and put back in reverse. With only "/a" existing,
  // "/a/b/c" collects "c" then "b", and the canonical "/a" gets "b" and "c" appended.
  std::vector<fs::path> names;
  fs::path level = full;
  while (true) {
    fs::path parent = level.parent_path();
    if (level.has_filename()) names.push_back(level.filename());
    if (parent.empty() || parent == level) break;
    if (auto base = canonical_form(parent)) {
      fs::path out = strip_verbatim(std::move(*base));
      for (auto it = names.rbegin(); it != names.rend(); ++it) out /= *it;
      return out;
    }
    level = std::move(parent);
  }
  return full;
}

bool same_path(const fs::path& a, const fs::path& b) { return keys(a) == keys(b); }

// Whole components are compared, so "/pkg2/x" does not count as lying below "/pkg". The comparison
// uses keys, but the result is built from the original parts and keeps their letter case. An empty
// base matches everything and returns the whole path.
std::optional<fs::path> relative_within(const fs::path& path, const fs::path& base) {
  const auto base_keys = keys(base);
  std::vector<fs::path> parts(path.begin(), path.end());
  while (!parts.empty() && parts.back().empty()) parts.pop_back();
  if (parts.size() < base_keys.size()) return std::nullopt;
  for (std::size_t i = 0; i < base_keys.size(); ++i)
    if (component_key(os::path_to_utf8(parts[i])) != base_keys[i]) return std::nullopt;
  fs::path rest;
  for (std::size_t i = base_keys.size(); i < parts.size(); ++i) rest /= parts[i];
  return rest;
}

}  // namespace kelvo_catalog::paths
