// Importing a listed texture pack: checked copies into a staging folder, then the swap.
#include <chrono>
#include <variant>

#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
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

// Puts the staged folder in the destination's place; the old folder is kept under another
// name until the new one is in place, and put back if it cannot be.
Status uti_swap(util::StagingDir& staged, const fs::path& destination) {
  std::optional<fs::path> previous;
  if (os::status_follow(destination)) {
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    previous = destination.parent_path() /
               os::path_from_utf8(".previous-" + std::to_string(os::current_pid()) + "-" + std::to_string(nanoseconds));
    if (auto moved = os::rename_noreplace(destination, *previous); !moved)
      return fail(KelvoError::io("Cannot replace " + uti_path_text(destination), moved.error()));
  }
  if (auto stored = os::rename_noreplace(staged.path(), destination); !stored) {
    if (previous) (void)os::rename_noreplace(*previous, destination);
    return fail(KelvoError::io("Cannot store " + uti_path_text(destination), stored.error()));
  }
  staged.keep();
  if (previous) (void)os::remove_tree(*previous);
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

}  // namespace kelvo_mods::user_textures
