// Importing a listed texture pack: checked copies into a staging folder, then the swap.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/leftovers.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/locks.hpp"
#include "kelvo_base/zip_reader.hpp"
#include "kelvo_mods/user_textures.hpp"
#include "kelvo_mods/util.hpp"

namespace kelvo_mods::user_textures {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::fail;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;

namespace {

enum class TextureFileKind { Png, Other, Description, Skipped };

std::string uti_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool uti_ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

TextureFileKind uti_kind_of(std::string_view lowered) {
  if (uti_ends_with(lowered, ".png")) return TextureFileKind::Png;
  if (uti_ends_with(lowered, ".dds") || uti_ends_with(lowered, ".ktx")) return TextureFileKind::Other;
  if (uti_ends_with(lowered, ".json")) return TextureFileKind::Description;
  return TextureFileKind::Skipped;
}

// A name every supported system can hold as one path component.
bool uti_storable(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string uti_path_text(const fs::path& p) { return os::utf16_to_utf8(os::utf8_to_utf16(os::path_to_utf8(p))); }

std::string uti_join(const std::vector<std::string>& components) {
  std::string out;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i != 0) out += '/';
    out += components[i];
  }
  return out;
}

// The open bytes of one entry: a file of a folder pack or an entry of the archive.
struct EntryBytes {
  std::variant<os::File, kelvo_base::zip::EntryReader> reader;
  os::OsResult<std::size_t> read(void* buffer, std::size_t size) {
    if (auto* file = std::get_if<os::File>(&reader)) return file->read(buffer, size);
    return std::get<kelvo_base::zip::EntryReader>(reader).read(buffer, size);
  }
};

Result<EntryBytes> uti_open_entry(const Source& source, const Entry& entry) {
  if (const auto* path = std::get_if<fs::path>(&entry.location)) {
    // Not following a link: the listing refused links, and a link put in since is refused too.
    auto file = os::File::open_read_nofollow(*path);
    if (!file) return fail(KelvoError::io("Cannot read " + uti_path_text(*path), file.error()));
    return EntryBytes{std::move(*file)};
  }
  if (!source.archive()) return fail(KelvoError::internal("archive entry without an archive"));
  auto reader = source.archive()->open_entry(std::get<std::size_t>(entry.location));
  if (!reader) return fail(zip_error(reader.error()));
  return EntryBytes{std::move(*reader)};
}

// Reads one chunk, repeating a read the system interrupted.
os::OsResult<std::size_t> uti_read_chunk(EntryBytes& bytes, void* buffer, std::size_t size) {
  while (true) {
    auto got = bytes.read(buffer, size);
    if (got || got.error().klass != os::IoClass::Interrupted) return got;
  }
}

// Streams a texture into the target, never more than one file's limit, keeping a PNG's
// first bytes for its header check. Returns the bytes copied.
Result<std::uint64_t> uti_copy_texture(EntryBytes& bytes, const fs::path& target, const std::string& relative,
                                       bool png, const kelvo_base::CancelToken& cancel) {
  auto out = os::File::create_truncate(target);
  if (!out) return fail(KelvoError::io("Cannot write " + uti_path_text(target), out.error()));
  std::vector<char> buffer(65536);
  std::string head;
  std::uint64_t copied = 0;
  const std::uint64_t read_limit = kMaxFileBytes + 1;
  while (copied < read_limit) {
    KELVO_TRY(cancel.check());
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), read_limit - copied));
    auto got = uti_read_chunk(bytes, buffer.data(), want);
    if (!got) return fail(KelvoError::io("Cannot read " + relative, got.error()));
    if (*got == 0) break;
    if (png && head.size() < 24) head.append(buffer.data(), std::min<std::size_t>(*got, 24 - head.size()));
    copied += *got;
    if (copied > kMaxFileBytes)
      return fail(KelvoError::invalid(relative + " is larger than " + std::to_string(kMaxFileBytes) + " bytes"));
    if (auto written = out->write_all(buffer.data(), *got); !written)
      return fail(KelvoError::io("Cannot write " + uti_path_text(target), written.error()));
  }
  if (png) KELVO_TRY(png_header(head, relative));
  return copied;
}

// Reads a pack description whole (it is small), checks it is a JSON object and stores its
// bytes as read.
Result<std::pair<std::uint64_t, kelvo_base::JsonObject>> uti_copy_description(EntryBytes& bytes, const fs::path& target,
                                                                               const std::string& relative) {
  std::string content;
  std::vector<char> buffer(65536);
  const std::uint64_t read_limit = kMaxJsonBytes + 1;
  while (content.size() < read_limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), read_limit - content.size()));
    auto got = uti_read_chunk(bytes, buffer.data(), want);
    if (!got) return fail(KelvoError::io("Cannot read " + relative, got.error()));
    if (*got == 0) break;
    content.append(buffer.data(), *got);
  }
  if (content.size() > kMaxJsonBytes)
    return fail(KelvoError::invalid(relative + " is larger than " + std::to_string(kMaxJsonBytes) + " bytes"));
  auto object = kelvo_base::legacy_json::load_object(content);
  if (!object) return fail(KelvoError::invalid(relative + " is not a JSON object: " + object.error()));
  auto out = os::File::create_truncate(target);
  if (!out) return fail(KelvoError::io("Cannot write " + uti_path_text(target), out.error()));
  if (auto written = out->write_all(content.data(), content.size()); !written)
    return fail(KelvoError::io("Cannot write " + uti_path_text(target), written.error()));
  return std::pair{static_cast<std::uint64_t>(content.size()), std::move(*object)};
}

constexpr std::string_view kPreviousPrefix = ".previous-";
// The most a swap's mark holds: the name of one pack folder.
constexpr std::size_t kMaxNoteBytes = 4096;

// The time in the name of a swap's previous folder, ".previous-<process id>-<nanoseconds>";
// none for any other name.
std::optional<long long> uti_previous_time(std::string_view name) {
  if (!name.starts_with(kPreviousPrefix)) return std::nullopt;
  name.remove_prefix(kPreviousPrefix.size());
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
  for (char c : name.substr(0, dash))
    if (c < '0' || c > '9') return std::nullopt;
  const std::string_view time = name.substr(dash + 1);
  long long value = 0;
  const auto [end, error] = std::from_chars(time.data(), time.data() + time.size(), value);
  if (error != std::errc() || end != time.data() + time.size() || time.empty() || time.front() == '+')
    return std::nullopt;
  return value;
}

// The pack folder name a claimed mark of a previous folder holds; none when it holds no name
// that can only be one folder of the texture folder's parent.
std::optional<std::string> uti_read_pack_name(os::LockFile& mark) {
  std::string note;
  char buffer[512];
  while (note.size() <= kMaxNoteBytes) {
    auto got = mark.read(buffer, sizeof buffer);
    if (!got) return std::nullopt;
    if (*got == 0) break;
    note.append(buffer, *got);
  }
  if (note.empty() || note.size() > kMaxNoteBytes || note == "." || note == ".." ||
      note.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos)
    return std::nullopt;
  return note;
}

// A previous folder whose importer stopped, with its mark claimed.
struct StoppedSwap {
  std::string name;
  long long time = 0;
  fs::path folder;
  fs::path mark;
  os::LockFile lock;
};

// Removes a previous folder entry by entry, then the folder itself.
bool uti_remove_previous(const fs::path& previous) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(previous, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    (void)os::remove_tree(entries[i]);
    kelvo_base::kill_point::reach("texture-import.previous-removing", i);
  }
  return os::remove_tree(previous).has_value();
}

// Puts the staged folder in the destination's place; the old folder is kept under another
// name until the new one is in place, and put back if it cannot be. That folder's mark names
// the destination, so that when this process stops before the old folder is back or gone, the
// next import, install or repair can tell where it belongs (recover_stopped_swaps).
Status uti_swap(util::StagingDir& staged, const fs::path& destination) {
  std::optional<fs::path> previous;
  std::optional<kelvo_base::leftovers::OwnerMark> previous_mark;
  if (os::status_follow(destination)) {
    const auto replace_failed = [&destination](os::OsError error) {
      return fail(KelvoError::io("Cannot replace " + uti_path_text(destination), std::move(error)));
    };
    // A sweep may claim a mark in the moment it is made, before its folder exists: another
    // name then.
    for (int attempt = 0; attempt < 8 && !previous_mark; ++attempt) {
      const auto nanoseconds =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      previous = destination.parent_path() / os::path_from_utf8(std::string(kPreviousPrefix) +
                                                                std::to_string(os::current_pid()) + "-" +
                                                                std::to_string(nanoseconds));
      auto mark = kelvo_base::leftovers::OwnerMark::take(*previous);
      if (!mark) return replace_failed(std::move(mark).error());
      if (*mark) previous_mark.emplace(std::move(**mark));
    }
    if (!previous_mark)
      return replace_failed(os::OsError::custom(os::IoClass::AlreadyExists, "too many temporary files exist"));
    if (auto noted = previous_mark->write_note(os::path_to_utf8(destination.filename())); !noted)
      return replace_failed(std::move(noted).error());
    if (auto moved = os::rename_noreplace(destination, *previous); !moved) return replace_failed(std::move(moved).error());
    kelvo_base::kill_point::reach("texture-import.previous-moved");
  }
  if (auto stored = os::rename_noreplace(staged.path(), destination); !stored) {
    // Left to the next import, install or repair when it cannot be put back now.
    if (previous && !os::rename_noreplace(*previous, destination)) previous_mark->leave();
    return fail(KelvoError::io("Cannot store " + uti_path_text(destination), stored.error()));
  }
  staged.keep();
  // What cannot be removed now goes with the next import, install or repair.
  if (previous && !uti_remove_previous(*previous)) previous_mark->leave();
  return {};
}

}  // namespace

Result<ImportSummary> import(const Source& source, const fs::path& destination, std::string_view installed_title,
                             bool flat_confirmed, const kelvo_base::CancelToken& cancel) {
  auto [layout, entries] = KELVO_TRY(select(source.entries_, source.pack_folder_name(), installed_title));
  if (layout.kind == Layout::Kind::Flat && !flat_confirmed)
    return fail(KelvoError::invalid(
        "The pack has no folder named after a game; confirm placing it under the installed game"));
  const fs::path parent = destination.parent_path();
  if (parent.empty() || destination.filename().empty())
    return fail(KelvoError::internal("The texture folder has no parent folder"));
  recover_stopped_swaps(parent);
  // Creates the parent with its ancestors; the staging folder goes when this scope fails.
  util::StagingDir staged = KELVO_TRY(util::staging_dir(parent, ".import-"));

  ImportSummary summary;
  summary.destination = destination;
  summary.layout = layout;
  std::set<std::string> described;
  std::vector<std::string> png_names;
  for (const Entry& entry : entries) {
    KELVO_TRY(cancel.check());
    const std::string relative = uti_join(entry.components);
    const std::string lowered = entry.components.empty() ? std::string() : uti_lower(entry.components.back());
    const TextureFileKind kind = uti_kind_of(lowered);
    if (entry.components.empty() || kind == TextureFileKind::Skipped) {
      ++summary.skipped;
      continue;
    }
    for (const auto& component : entry.components)
      if (!uti_storable(component))
        return fail(KelvoError::invalid(relative + " has a name that cannot be stored on this system"));
    if (entry.size > kMaxFileBytes)
      return fail(KelvoError::invalid(relative + " is larger than " + std::to_string(kMaxFileBytes) + " bytes"));
    if (++summary.files > kMaxFiles)
      return fail(KelvoError::invalid("The pack has more than " + std::to_string(kMaxFiles) + " files"));
    fs::path target = staged.path();
    for (const auto& component : entry.components) target /= os::path_from_utf8(component);
    EntryBytes bytes = KELVO_TRY(uti_open_entry(source, entry));
    if (auto made = os::create_directories(target.parent_path()); !made)
      return fail(KelvoError::io("Cannot create " + uti_path_text(target.parent_path()), made.error()));
    std::uint64_t copied = 0;
    if (kind == TextureFileKind::Description) {
      auto [size, object] = KELVO_TRY(uti_copy_description(bytes, target, relative));
      copied = size;
      if (entry.components.size() == 1 && lowered == "pack.json") described = mapped_names(object);
    } else {
      copied = KELVO_TRY(uti_copy_texture(bytes, target, relative, kind == TextureFileKind::Png, cancel));
    }
    kelvo_base::kill_point::reach("texture-import.copied");
    summary.bytes += copied;
    if (summary.bytes > kMaxTotalBytes)
      return fail(KelvoError::invalid("The pack is larger than " + std::to_string(kMaxTotalBytes) + " bytes"));
    if (kind == TextureFileKind::Other) ++summary.not_loaded;
    if (kind == TextureFileKind::Png) png_names.push_back(lowered);
  }
  for (const auto& name : png_names)
    if (is_texture_name(name) || (!described.empty() && described.contains(name))) ++summary.textures;
  if (summary.textures == 0)
    return fail(KelvoError::invalid("This does not look like a texture pack: it has no tex1_..._....png textures"));
  KELVO_TRY(uti_swap(staged, destination));
  return summary;
}

void recover_stopped_swaps(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = os::path_to_utf8(it->path().filename());
    if (name.ends_with(".lock")) name.resize(name.size() - 5);
    if (uti_previous_time(name)) names.insert(std::move(name));
  }
  std::map<std::string, std::vector<StoppedSwap>> by_pack;
  for (const std::string& name : names) {
    StoppedSwap stopped{name, *uti_previous_time(name), folder / os::path_from_utf8(name), {}, {}};
    stopped.mark = kelvo_base::leftovers::mark_path(stopped.folder);
    // Without a mark nothing tells which pack the folder was: it stays.
    auto lock = os::LockFile::open_existing_nofollow(stopped.mark);
    if (!lock) continue;
    auto claimed = lock->try_lock(os::LockMode::Exclusive);
    if (!claimed || !*claimed) continue;  // its importer runs
    stopped.lock = std::move(*lock);
    if (!os::attributes_nofollow(stopped.folder)) {
      // The importer stopped after the folder was gone, before its mark was.
      (void)os::remove_file(stopped.mark);
      continue;
    }
    auto pack = uti_read_pack_name(stopped.lock);
    if (!pack) continue;
    by_pack[*pack].push_back(std::move(stopped));
  }
  for (auto& [pack, stopped] : by_pack) {
    std::sort(stopped.begin(), stopped.end(), [](const StoppedSwap& a, const StoppedSwap& b) {
      return a.time != b.time ? a.time > b.time : a.name > b.name;
    });
    // Stopped between its two renames, an import left no pack in place: its newest previous
    // folder is the user's pack. Behind a pack in place they are all what an import replaced.
    if (!os::status_follow(folder / os::path_from_utf8(pack))) {
      if (!os::rename_noreplace(stopped.front().folder, folder / os::path_from_utf8(pack))) continue;
      (void)os::remove_file(stopped.front().mark);
      stopped.erase(stopped.begin());
    }
    for (const StoppedSwap& old : stopped)
      if (os::remove_tree(old.folder)) (void)os::remove_file(old.mark);
  }
}

}  // namespace kelvo_mods::user_textures
