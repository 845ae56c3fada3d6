/*
 * Walks the user's folder of replacement files under the data root and sorts its contents into
 * usable files and rejected entries. Problems are gathered as Issue values so that one scan can
 * report many of them; scan() itself fails only on cancellation or when a folder listing breaks
 * off. A finished Scan can then be narrowed with check_romfs and compared with the mods by
 * check_mods, and both Scan and Issue turn into JSON for display. Whether the folder is switched
 * on is kept in a separate settings file, which scan() does not consult.
 */
#include "kelvo_mods/custom_romfs.hpp"

#include <algorithm>
#include <system_error>
#include <tuple>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/utf8.hpp"
#include "kelvo_mods/catalog.hpp"
#include "kelvo_mods/romfs_mods.hpp"

namespace kelvo_mods::custom_romfs {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::fail;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;

namespace {

constexpr std::string_view kCustomManifestName = "ostrelin-custom-romfs.json";
// Stands for the top folder in messages, where the relative path is empty. folder() spells the
// same name itself, so the two have to be kept alike.
constexpr std::string_view kCustomFolderName = "custom-romfs";
constexpr std::string_view kCustomSettingsFormat = "ostrelin_custom_romfs_settings_v1";
constexpr std::string_view kCustomManifestFormat = "ostrelin_custom_romfs_v1";

// Sets only what every kind shares. The caller adds number, detail or title for those kinds whose
// message() uses them.
Issue custom_issue(IssueKind kind, std::string path) {
  Issue issue;
  issue.kind = kind;
  issue.path = std::move(path);
  return issue;
}

// White space as the earlier tool trimmed it (Python's str.strip without arguments).
bool custom_is_space(char32_t c) {
  // A zero width space (0x200B) lies just past the range that ends at 0x200A and therefore counts
  // as text.
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The manifest's name trimmed, or none when it is not a text of 1 to 80 characters (counted
// before trimming) with something besides white space.
std::optional<std::string> custom_manifest_name(const std::string& text) {
  // The byte positions allow the original text to be cut after counting in code points. Eighty
  // two-byte letters take 160 bytes and are still within the limit.
  std::vector<std::pair<std::size_t, char32_t>> points;  // (byte position, code point)
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    // The call moves "at" forward, which is also what advances the loop. The position is saved
    // beforehand because the order in which arguments are evaluated is not fixed.
    points.emplace_back(start, kelvo_base::legacy_json::next_code_point(text, at));
  }
  if (points.empty() || points.size() > 80) return std::nullopt;
  std::size_t first = 0;
  while (first < points.size() && custom_is_space(points[first].second)) ++first;
  if (first == points.size()) return std::nullopt;
  // The backward loop needs no lower bound: points[first] is known not to be white space, so it
  // stops there at the latest.
  std::size_t last = points.size();
  while (custom_is_space(points[last - 1].second)) --last;
  const std::size_t begin = points[first].first;
  // The first trimmed point marks the end in bytes. For "  Hi " the points lie at 0 to 4, first is
  // 2 and last is 4, so bytes 2 up to 4 are kept: "Hi". When nothing is trimmed at the end there
  // is no such point, and the size of the text is used.
  const std::size_t end = last < points.size() ? points[last].first : text.size();
  return text.substr(begin, end - begin);
}

// A listed name as text: what cannot be decoded becomes U+FFFD on either host.
std::string custom_entry_name(const fs::path& name) {
  // The replacement character is not ASCII, so a name that contains one later fails
  // custom_name_is_valid and is reported rather than used.
  return os::utf16_to_utf8(os::utf8_to_utf16(os::path_to_utf8(name)));
}

// Matches files that desktop systems leave in folders by themselves, so scan() skips them without
// an issue. Only ASCII letters are lowered, independent of the locale: "Thumbs.db" matches
// "thumbs.db".
bool custom_name_is_passed_over(const std::string& name) {
  std::string lower = name;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "thumbs.db" || lower == "desktop.ini";
}

bool custom_name_is_valid(const std::string& name) {
  // Needed because all_of is true for an empty range.
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // Only printable ASCII passes, so each byte of a multi-byte UTF-8 character is refused, for
    // example 0xC3, which is above 0x7E. The slash, colon and backslash are refused because they
    // can act as separators in a path.
    return b >= 0x20 && b <= 0x7E && c != '/' && c != ':' && c != '\\';
  });
}

// A folder still to be walked. romfs_path is relative to the folder where the walk starts and
// empty for that folder itself, whose depth is 0.
struct CustomWalkItem {
  fs::path dir;
  std::string romfs_path;
  int depth = 0;
};

}  // namespace

std::string_view Issue::code() const {
  switch (kind) {
    case IssueKind::Link: return "link";
    case IssueKind::InvalidName: return "invalid_name";
    case IssueKind::EmptyFile: return "empty_file";
    case IssueKind::FileTooLarge: return "file_too_large";
    case IssueKind::TooManyFiles: return "too_many_files";
    case IssueKind::TooLargeTotal: return "too_large_total";
    case IssueKind::TooDeep: return "too_deep";
    case IssueKind::InvalidManifest: return "invalid_manifest";
    case IssueKind::Unreadable: return "unreadable";
    case IssueKind::NotInRomfs: return "not_in_romfs";
    case IssueKind::ConflictsWithMod: return "conflicts_with_mod";
  }
  // Reached only if kind holds a value that is none of the cases above.
  return "link";
}

std::string Issue::message() const {
  switch (kind) {
    case IssueKind::Link: return path + " is a link or a special file";
    case IssueKind::InvalidName: return path + " has a name the game's RomFS cannot have";
    case IssueKind::EmptyFile: return path + " is empty";
    case IssueKind::FileTooLarge:
      return path + " is " + std::to_string(number) + " bytes (at most " + std::to_string(kMaxFileBytes) +
             " bytes per file)";
    case IssueKind::TooManyFiles:
      return "the folder has " + std::to_string(number) + " files (at most " + std::to_string(kMaxFiles) + ")";
    case IssueKind::TooLargeTotal:
      return "the folder holds " + std::to_string(number) + " bytes (at most " + std::to_string(kMaxTotalBytes) +
             " bytes)";
    // The depth is written out in this text, while scan() tests kMaxDepth, so a change of the
    // limit has to be made in both places.
    case IssueKind::TooDeep: return path + " is more than 16 folders deep";
    case IssueKind::InvalidManifest: return std::string(kCustomManifestName) + " is invalid: " + detail;
    case IssueKind::Unreadable: return path + " cannot be read: " + detail;
    case IssueKind::NotInRomfs: return "the game's RomFS has no " + path + "; it is left out";
    case IssueKind::ConflictsWithMod: return path + " is also replaced by " + title + "; this folder's file is used";
  }
  return {};
}

JsonObject Issue::to_value() const {
  // These kinds concern the folder as a whole and are created with an empty path, which goes out
  // as null rather than as an empty string.
  const bool folder_wide =
      kind == IssueKind::TooManyFiles || kind == IssueKind::TooLargeTotal || kind == IssueKind::InvalidManifest;
  return JsonObject{{"kind", JsonValue(std::string(code()))},
                    {"path", folder_wide ? JsonValue(nullptr) : JsonValue(path)},
                    {"message", JsonValue(message())}};
}

// Rebuilds the list instead of erasing from it, which keeps the files in their sorted order. A
// file the game does not have goes to flagged, not to rejected.
void Scan::check_romfs(const std::function<bool(std::string_view)>& in_romfs) {
  std::vector<CustomFile> kept;
  kept.reserve(files.size());
  for (CustomFile& file : files) {
    if (in_romfs(file.path)) {
      kept.push_back(std::move(file));
    } else {
      // The path is still intact here, because the file is moved only in the other branch.
      flagged.push_back(custom_issue(IssueKind::NotInRomfs, file.path));
    }
  }
  files = std::move(kept);
}

// Expects a map from member path to mod title, as mod_members builds it. A clash adds a notice
// only; the file stays in the list and keeps its precedence.
void Scan::check_mods(const std::map<std::string, std::string>& mod_paths) {
  for (const CustomFile& file : files) {
    const auto found = mod_paths.find(file.path);
    if (found == mod_paths.end()) continue;
    Issue issue = custom_issue(IssueKind::ConflictsWithMod, file.path);
    issue.title = found->second;
    flagged.push_back(std::move(issue));
  }
}

// "files" is the number of files and "paths" holds their names; a missing name is written as null.
JsonObject Scan::to_value() const {
  JsonArray paths;
  for (const CustomFile& file : files) paths.push_back(JsonValue(file.path));
  JsonArray rejected_values;
  for (const Issue& issue : rejected) rejected_values.push_back(JsonValue(issue.to_value()));
  JsonArray flagged_values;
  for (const Issue& issue : flagged) flagged_values.push_back(JsonValue(issue.to_value()));
  return JsonObject{{"present", JsonValue(present)},
                    {"name", name ? JsonValue(*name) : JsonValue(nullptr)},
                    {"files", JsonValue(static_cast<std::uint64_t>(files.size()))},
                    {"bytes", JsonValue(bytes)},
                    {"paths", JsonValue(std::move(paths))},
                    {"applicable", JsonValue(applicable())},
                    {"rejected", JsonValue(std::move(rejected_values))},
                    {"flagged", JsonValue(std::move(flagged_values))}};
}

fs::path folder(const fs::path& data_root) { return data_root / "mods" / "custom-romfs"; }

fs::path settings_path(const fs::path& data_root) { return data_root / "config" / "custom_romfs.json"; }

Result<bool> enabled(const fs::path& data_root) {
  const fs::path path = settings_path(data_root);
  auto status = os::status_follow(path);
  // A missing settings file means off, not an error, so a fresh data root needs no setup. A file
  // that exists but is malformed is reported as an error below instead of being read as off.
  if (!status || status->type != os::FileType::Regular) return false;
  auto settings = kelvo_base::fsutil::load_json_object(path);
  if (!settings) return fail(KelvoError::make(ErrorKind::InvalidSettings, std::move(settings.error().message)));
  const JsonValue* format = settings->find("format");
  const JsonValue* on = settings->find("enabled");
  if (format == nullptr || !format->is_string() || *format->as_string() != kCustomSettingsFormat || on == nullptr ||
      !on->is_bool())
    return fail(KelvoError::make(ErrorKind::InvalidSettings, "Invalid custom RomFS settings: " + os::path_to_utf8(path)));
  return *on->as_bool();
}

Status set_enabled(const fs::path& data_root, bool on) {
  // The format text has to be the one enabled() compares with, or the setting just written would
  // be refused when it is read back.
  const JsonObject settings{{"format", JsonValue(std::string(kCustomSettingsFormat))}, {"enabled", JsonValue(on)}};
  return kelvo_base::fsutil::atomic_write_json(settings_path(data_root), JsonValue(settings));
}

Result<Scan> scan(const fs::path& data_root, const kelvo_base::CancelToken& cancel) {
  Scan result;
  const fs::path top = folder(data_root);
  auto top_attributes = os::attributes_nofollow(top);
  // If the folder cannot be looked up, the result is an empty scan without any issue.
  if (!top_attributes) return result;
  result.present = true;
  // A link is rejected before anything is read, so the walk does not start in a folder elsewhere.
  if (!top_attributes->is_directory || top_attributes->is_link) {
    result.rejected.push_back(custom_issue(IssueKind::Link, std::string(kCustomFolderName)));
    return result;
  }

  const fs::path manifest = top / os::path_from_utf8(kCustomManifestName);
  // The manifest is optional. Once the entry exists, any failure to load it becomes an issue, and
  // the walk below still runs so that file problems are reported along with it.
  if (os::attributes_nofollow(manifest)) {
    const auto manifest_issue = [](std::string detail) {
      Issue issue = custom_issue(IssueKind::InvalidManifest, {});
      issue.detail = std::move(detail);
      return issue;
    };
    auto document = kelvo_base::fsutil::load_json_object(manifest);
    if (!document) {
      result.rejected.push_back(manifest_issue(document.error().message));
    } else {
      const JsonValue* format = document->find("format");
      const JsonValue* name = document->find("name");
      if (format == nullptr || !format->is_string() || *format->as_string() != kCustomManifestFormat) {
        result.rejected.push_back(manifest_issue("format must be ostrelin_custom_romfs_v1"));
      } else if (name != nullptr && !name->is_null()) {
        std::optional<std::string> trimmed;
        if (name->is_string()) trimmed = custom_manifest_name(*name->as_string());
        if (trimmed) {
          result.name = std::move(*trimmed);
        } else {
          result.rejected.push_back(manifest_issue("name must be a text of 1 to 80 characters"));
        }
      }
    }
  }

  const fs::path romfs_sub = top / "romfs";
  auto sub_attributes = os::attributes_nofollow(romfs_sub);
  // A real "romfs" folder becomes the start of the walk, and whatever lies beside it is not looked
  // at. Otherwise the top folder itself is walked. Paths are relative to the start, so
  // "romfs/actor/a.zar" and "actor/a.zar" both give "actor/a.zar".
  const bool in_subfolder = sub_attributes && sub_attributes->is_directory && !sub_attributes->is_link;
  std::uint64_t file_count = 0;
  std::vector<CustomWalkItem> stack;
  stack.push_back({in_subfolder ? romfs_sub : top, std::string(), 0});
  // An explicit stack replaces recursion. The folder added last is visited first, so files are
  // found in no useful order and are sorted at the end.
  while (!stack.empty()) {
    CustomWalkItem item = std::move(stack.back());
    stack.pop_back();
    // Cancellation is noticed once per folder, before it is listed.
    KELVO_TRY(cancel.check());
    const std::string shown = item.romfs_path.empty() ? std::string(kCustomFolderName) : item.romfs_path;
    std::error_code ec;
    fs::directory_iterator it(item.dir, ec);
    // A folder that cannot be opened is one rejected entry, and the walk goes on with the others.
    if (ec) {
      Issue issue = custom_issue(IssueKind::Unreadable, shown);
      issue.detail = os::OsError::from_error_code(ec).text;
      result.rejected.push_back(std::move(issue));
      continue;
    }
    std::vector<std::pair<std::string, fs::path>> entries;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      entries.emplace_back(custom_entry_name(it->path().filename()), it->path());
    }
    // A failed increment turns the iterator into the end iterator, so a broken listing ends the
    // loop just as a complete one does. Only ec tells them apart, and returning here keeps a
    // partial listing from being used.
    if (ec)
      return fail(KelvoError::io("Cannot read " + os::path_to_utf8(item.dir), os::OsError::from_error_code(ec)));
    // The order of a directory listing is unspecified; sorting by name makes the order of the
    // issues repeatable.
    std::sort(entries.begin(), entries.end());

    for (const auto& [name, path] : entries) {
      // Applies only when the top folder is walked. "romfs" is then not a real folder, and the
      // manifest is not game data, so neither is treated as a replacement file.
      if (item.depth == 0 && !in_subfolder && (name == "romfs" || name == kCustomManifestName)) continue;
      // Hidden names are skipped silently, folders with all their contents included.
      if (!name.empty() && name.front() == '.') continue;
      const std::string romfs_path = item.romfs_path.empty() ? name : item.romfs_path + "/" + name;
      if (custom_name_is_passed_over(name)) continue;
      // The length limit applies to the whole relative path in bytes, not to the single name.
      if (!custom_name_is_valid(name) || romfs_path.size() > kMaxPathBytes) {
        result.rejected.push_back(custom_issue(IssueKind::InvalidName, romfs_path));
        continue;
      }
      auto attributes = os::attributes_nofollow(path);
      if (!attributes) {
        Issue issue = custom_issue(IssueKind::Unreadable, romfs_path);
        issue.detail = attributes.error().text;
        result.rejected.push_back(std::move(issue));
        continue;
      }
      // A link to a folder does not enter this branch and is rejected below, so links cannot lead
      // the walk in circles or out of the folder.
      if (attributes->is_directory && !attributes->is_link) {
        // Folders at depth kMaxDepth are still walked; a folder inside one of them is rejected
        // without being opened.
        if (item.depth + 1 <= kMaxDepth) {
          stack.push_back({path, romfs_path, item.depth + 1});
        } else {
          result.rejected.push_back(custom_issue(IssueKind::TooDeep, romfs_path));
        }
        continue;
      }
      if (attributes->is_link) {
        result.rejected.push_back(custom_issue(IssueKind::Link, romfs_path));
        continue;
      }
      // Links are already excluded, so following makes no difference here; the call supplies the
      // file type and the size.
      auto status = os::status_follow(path);
      if (!status) {
        Issue issue = custom_issue(IssueKind::Unreadable, romfs_path);
        issue.detail = status.error().text;
        result.rejected.push_back(std::move(issue));
        continue;
      }
      // A pipe, socket or device is no file to lay over the game's data.
      if (status->type != os::FileType::Regular) {
        result.rejected.push_back(custom_issue(IssueKind::Link, romfs_path));
        continue;
      }
      // Counts each regular file that gets this far, including those rejected just below as empty
      // or too large.
      ++file_count;
      if (status->size == 0) {
        result.rejected.push_back(custom_issue(IssueKind::EmptyFile, romfs_path));
      } else if (status->size > kMaxFileBytes) {
        Issue issue = custom_issue(IssueKind::FileTooLarge, romfs_path);
        issue.number = status->size;
        result.rejected.push_back(std::move(issue));
      } else {
        // Only accepted files add to the total, so an oversized file is reported once for itself
        // and does not count towards the folder's limit.
        result.bytes += status->size;
        result.files.push_back(CustomFile{romfs_path, path, status->size});
      }
    }
  }
  // Checked after the walk so that the message can give the full number instead of the point where
  // the limit was passed.
  if (file_count > kMaxFiles) {
    Issue issue = custom_issue(IssueKind::TooManyFiles, {});
    issue.number = file_count;
    result.rejected.push_back(std::move(issue));
  }
  if (result.bytes > kMaxTotalBytes) {
    Issue issue = custom_issue(IssueKind::TooLargeTotal, {});
    issue.number = result.bytes;
    result.rejected.push_back(std::move(issue));
  }
  // Gives the accepted files one fixed order by path, whatever order the stack visited the folders
  // in.
  std::sort(result.files.begin(), result.files.end(),
            [](const CustomFile& a, const CustomFile& b) { return a.path < b.path; });
  return result;
}

Result<std::map<std::string, std::string>> mod_members(const fs::path& data_root, const catalog::Catalog& catalog) {
  const auto ids = KELVO_TRY(romfs_mods::enabled_mods(data_root, catalog));
  std::map<std::string, std::string> out;
  for (const std::string& id : ids) {
    const catalog::RomFsMod* mod = catalog.find(id);
    // An enabled id that this catalogue does not have contributes no members.
    if (mod == nullptr) continue;
    // When two enabled mods share a path, the later id's title replaces the earlier one, in the
    // same way as apply_custom builds its map.
    for (const auto& member : mod->members) out.insert_or_assign(member.path, mod->title());
  }
  return out;
}

}  // namespace kelvo_mods::custom_romfs
