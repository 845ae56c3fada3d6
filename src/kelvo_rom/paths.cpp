#include "kelvo_rom/paths.hpp"

#include <string>
#include <vector>

#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/files.hpp"

namespace kelvo_rom::paths {
namespace {

namespace os = kelvo_base::os;
namespace fs = std::filesystem;

// The final path as the system spells it, without the "\\?\" form that Windows adds: a drive
// path loses the prefix, a UNC path gets its two leading separators back.
fs::path plain_final_path(const fs::path& p) {
  const auto& text = p.native();
  using Char = fs::path::value_type;
  const std::basic_string<Char> unc = {'\\', '\\', '?', '\\', 'U', 'N', 'C', '\\'};
  const std::basic_string<Char> local = {'\\', '\\', '?', '\\'};
  if (text.compare(0, unc.size(), unc) == 0) {
    return fs::path(std::basic_string<Char>{'\\', '\\'} + text.substr(unc.size()));
  }
  if (text.size() >= 6 && text.compare(0, local.size(), local) == 0 && text[5] == ':') {
    const Char letter = text[4];
    if ((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z')) return fs::path(text.substr(4));
  }
  return p;
}

}  // namespace

fs::path expand_user(const fs::path& p) {
  auto it = p.begin();
  if (it == p.end() || it->native() != fs::path("~").native()) return p;
  // "~" must be the first component itself: not after a root or a drive.
  if (p.has_root_name() || p.has_root_directory()) return p;
  auto home = os::environment_variable("USERPROFILE");
  if (!home || home->empty()) return p;
  fs::path out = os::path_from_utf8(*home);
  for (++it; it != p.end(); ++it) out /= *it;
  return out;
}

fs::path resolve(const fs::path& p) {
  if (p.empty()) return p;
  fs::path absolute = p;
  if (auto a = os::absolute(p)) absolute = a->lexically_normal();
  // A trailing separator leaves an empty last component; it names the same folder.
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();

  std::vector<fs::path> pending;  // missing components, last first
  fs::path current = absolute;
  fs::path canonical;
  for (;;) {
    if (auto f = os::final_path(current)) {
      canonical = plain_final_path(*f);
      break;
    }
    if (!current.has_relative_path() || !current.has_filename()) return absolute;
    const fs::path parent = current.parent_path();
    if (parent == current) return absolute;
    pending.push_back(current.filename());
    current = parent;
  }
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    const auto& name = it->native();
    if (name == fs::path(".").native()) continue;
    if (name == fs::path("..").native()) {
      canonical = canonical.parent_path();
      continue;
    }
    canonical /= *it;
  }
  return canonical;
}

bool starts_with(const fs::path& p, const fs::path& ancestor) {
  auto a = ancestor.begin();
  auto b = p.begin();
  for (; a != ancestor.end(); ++a) {
    if (a->empty()) continue;  // a trailing separator
    if (b == p.end() || *a != *b) return false;
    ++b;
  }
  return true;
}

}  // namespace kelvo_rom::paths
