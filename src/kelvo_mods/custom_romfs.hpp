#pragma once
// The user's custom RomFS folder "<data root>/mods/custom-romfs": loose files laid out like the
// game's RomFS that replace its files, its optional manifest "ostrelin-custom-romfs.json", and
// the switch "<data root>/config/custom_romfs.json". The scan is strict and bounded: it never
// follows links, refuses names the game's RomFS cannot hold and caps the number of files, their
// sizes, the path length and the folder depth. The folder is the user's: nothing here writes it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_base {
class JsonObject;  // kelvo_base/json.hpp
}

namespace kelvo_mods::catalog {
struct Catalog;  // kelvo_mods/catalog.hpp
}

namespace kelvo_mods::custom_romfs {

inline constexpr std::uint64_t kMaxFiles = 4096;
inline constexpr std::uint64_t kMaxTotalBytes = 1073741824;  // 1 GiB
inline constexpr std::uint64_t kMaxFileBytes = 67108864;     // 64 MiB
inline constexpr std::size_t kMaxPathBytes = 255;
inline constexpr int kMaxDepth = 15;  // a folder of 16 components is not entered

struct CustomFile {
  std::string path;  // the RomFS path it replaces, "/"-separated
  std::filesystem::path source;
  std::uint64_t bytes = 0;
};

enum class IssueKind {
  Link,
  InvalidName,
  EmptyFile,
  FileTooLarge,
  TooManyFiles,
  TooLargeTotal,
  TooDeep,
  InvalidManifest,
  Unreadable,
  NotInRomfs,
  ConflictsWithMod,
};

// One reason a file or the folder cannot be used, or a remark on a file. Paths are RomFS paths;
// the folder itself is "custom-romfs".
struct Issue {
  IssueKind kind = IssueKind::Link;
  std::string path;        // empty for TooManyFiles, TooLargeTotal and InvalidManifest
  std::uint64_t number = 0;  // the size for FileTooLarge and TooLargeTotal, the count for TooManyFiles
  std::string detail;      // InvalidManifest and Unreadable
  std::string title;       // ConflictsWithMod: the mod's title

  std::string_view code() const;
  std::string message() const;
  // {"kind", "path" (null for the folder-wide kinds), "message"}
  kelvo_base::JsonObject to_value() const;
};

struct Scan {
  std::vector<CustomFile> files;  // sorted by path, byte order
  std::vector<Issue> rejected;    // problems that make the folder unusable, in the order found
  std::vector<Issue> flagged;     // remarks of check_romfs and check_mods
  std::optional<std::string> name;
  std::uint64_t bytes = 0;        // total of the accepted files
  bool present = false;

  bool applicable() const { return !files.empty() && rejected.empty(); }
  // Files whose path the test rejects leave `files`, each as a "not_in_romfs" remark.
  void check_romfs(const std::function<bool(std::string_view)>& in_romfs);
  // A "conflicts_with_mod" remark for every file that a mod also replaces (path -> mod title);
  // the files stay.
  void check_mods(const std::map<std::string, std::string>& mod_paths);
  // {"present", "name", "files", "bytes", "paths", "applicable", "rejected", "flagged"}
  kelvo_base::JsonObject to_value() const;
};

std::filesystem::path folder(const std::filesystem::path& data_root);
std::filesystem::path settings_path(const std::filesystem::path& data_root);

// The switch: false without a settings file; InvalidSettings errors for a file that cannot be
// read or does not hold {"format": "ostrelin_custom_romfs_settings_v1", "enabled": boolean}.
kelvo_base::Result<bool> enabled(const std::filesystem::path& data_root);
// Writes the switch atomically, whatever the file held before.
kelvo_base::Status set_enabled(const std::filesystem::path& data_root, bool on);

// Scans the folder. Everything wrong inside it becomes an issue; only cancellation and a failure
// while reading a listing are errors.
kelvo_base::Result<Scan> scan(const std::filesystem::path& data_root, const kelvo_base::CancelToken& cancel);

// Member path -> mod title over the enabled catalogue mods in catalogue order (a later mod's
// title wins for a path two mods replace): the input of Scan::check_mods.
kelvo_base::Result<std::map<std::string, std::string>> mod_members(const std::filesystem::path& data_root,
                                                                   const catalog::Catalog& catalog);

}  // namespace kelvo_mods::custom_romfs
