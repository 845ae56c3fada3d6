#pragma once
// The path rules the whole tool shares: one absolute spelling for every path it compares,
// stores and reports; paths as text; comparison by component; and the portable spelling of
// paths stored in an installation's documents.
//
// The host's own rules apply: on Windows drive letters, UNC shares, the verbatim prefix
// "\\?\", both separators, and names compared without regard to letter case; on Linux "/"
// only and names compared exactly.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/error.hpp"

namespace kelvo_base::os {
class EnvLookup;
}

namespace kelvo_prepare::paths {

using kelvo_base::Result;

// Absolute and lexically normalised, with the longest existing leading part in the file
// system's own spelling (links followed, no verbatim prefix). Never fails because a path
// does not exist; fails only when a relative path meets an unreadable working folder.
Result<std::filesystem::path> resolve(const std::filesystem::path& p);

// resolve() of the folder that holds the path's last name, joined with that name as it is:
// the path of the name itself, never of what a link standing there leads to. For the files
// the tool replaces, where a link at the name is replaced as a file and never written through.
Result<std::filesystem::path> resolve_keeping_name(const std::filesystem::path& p);

// A stored path against a base folder: an absolute one as it is, a relative one joined to
// the base; then resolved.
Result<std::filesystem::path> resolve_reference(const std::filesystem::path& p, const std::filesystem::path& base);

// A leading "~" (or "~name") replaced by the user's home folder: USERPROFILE, else
// HOMEDRIVE + HOMEPATH on Windows; HOME on Linux. Anything else comes back unchanged.
std::filesystem::path expanduser(const std::filesystem::path& p);
std::filesystem::path expanduser(const std::filesystem::path& p, const kelvo_base::os::EnvLookup& env);

// The path as UTF-8; fails for a path that is not valid Unicode.
Result<std::string> path_string(const std::filesystem::path& p);
// The same with "/" as the separator.
Result<std::string> posix_spelling(const std::filesystem::path& p);

// The comparison key of one component.
std::string component_key(const std::filesystem::path& component);

// Lexical: whether `base`'s components begin `path`'s, compared by key. Callers pass paths
// that `resolve` produced.
bool is_relative_to(const std::filesystem::path& path, const std::filesystem::path& base);

// `path` relative to `start`, "/"-separated ("." for the same path). Lexical.
Result<std::string> relpath_posix(const std::filesystem::path& path, const std::filesystem::path& start);

// The installation folder against which stored paths are written relative or absolute.
class InstallationContext {
 public:
  explicit InstallationContext(std::filesystem::path folder) : folder_(std::move(folder)) {}
  const std::filesystem::path& folder() const { return folder_; }

  // True ("external") unless the path, and the base when one is given, lie inside the
  // installation folder.
  Result<bool> scope(const std::filesystem::path& p, const std::optional<std::filesystem::path>& base) const;
  // The stored spelling: relative to the base, "/"-separated, when inside; else absolute.
  Result<std::string> reference(const std::filesystem::path& p, const std::filesystem::path& base) const;
  // A launch argument: "${runtime_dir}/..." inside the runtime folder, "${profile_dir}/..."
  // relative to the profile's folder, or the absolute spelling outside the installation.
  Result<std::string> profile_argument(const std::filesystem::path& p, const std::filesystem::path& profile,
                                       const std::optional<std::filesystem::path>& runtime_dir) const;

 private:
  std::filesystem::path folder_;
};

// Replaces every "${runtime_dir}" (when a runtime folder is given) and every
// "${profile_dir}" with the "/" spelling of the resolved folder.
Result<std::string> expand_profile_argument(std::string_view argument, const std::filesystem::path& profile,
                                            const std::optional<std::filesystem::path>& runtime_dir);

}  // namespace kelvo_prepare::paths
