#pragma once
// The safe side of package paths: stored relative texts that cannot leave their root, the
// resolved form of a host path, and comparison of paths by component under the host's rules
// (letter case ignored on Windows, exact on POSIX).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/error.hpp"

namespace kelvo_catalog::paths {

// The canonical "/"-separated form of a stored relative path ("\" read as "/", empty and "."
// pieces dropped; "." when nothing remains). Refuses the empty text, a leading "/" or "\",
// any ":" and any ".." piece: InvalidInput "unsafe relative path: " + the quoted text.
kelvo_base::Result<std::string> normalize_relative_path(std::string_view text);

// The path without the verbatim prefix of canonical Windows paths ("\\?\UNC\" becomes "\\",
// "\\?\C:" loses "\\?\"); unchanged elsewhere and on other hosts.
std::filesystem::path strip_verbatim(std::filesystem::path path);

// The absolute, as canonical as possible form of a path that need not exist: the canonical
// form of its longest existing ancestor followed by the missing names. Never fails.
std::filesystem::path resolve(const std::filesystem::path& path);

// Component by component, under the host's comparison rule.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The part of `path` below `base` when every component of `base` equals (host rule) the
// component of `path` at its place; none otherwise. `path` equal to `base` gives an empty path.
std::optional<std::filesystem::path> relative_within(const std::filesystem::path& path,
                                                     const std::filesystem::path& base);

// The comparison key of one component's text under the host's rule.
std::string component_key(std::string_view utf8);

}  // namespace kelvo_catalog::paths
