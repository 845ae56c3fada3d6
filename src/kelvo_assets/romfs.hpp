#pragma once
// The reader of the user's RomFS: an image file (IVFC-wrapped, Level 3 at 0x1000, or a bare
// Level-3 image at 0) or an extracted folder. It only reads: nothing is cached, written or
// hash-checked, and the Level-3 hash tables are ignored; records are walked through their
// sibling links.
//
// Two image readers with different rules live here. `image_files` walks whole top-level
// folders for the asset builders and is lenient: a list that loops ends quietly and a payload
// cut short by the end of the image is handed over short. `read_level3_file` finds one file by
// its path and refuses every inconsistency it meets.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_assets::romfs {

using Bytes = std::vector<std::uint8_t>;

// Called once per file with "<directory>/<file name>" and the file's bytes; a failure ends the
// walk and is returned unchanged.
using Visit = std::function<kelvo_base::Status(const std::string& entry_name, Bytes bytes)>;

// Every file directly inside each top-level directory whose name is one of `directories`, in
// the order of the root's child list and of each directory's file list. Files of the root and
// of deeper folders are never visited.
kelvo_base::Status image_files(const std::filesystem::path& image, std::span<const std::string> directories,
                               const kelvo_base::CancelToken& cancel, const Visit& visit);

// One entry of an extracted RomFS folder.
struct Entry {
  std::string name;  // the file name as UTF-8 (invalid units become U+FFFD)
  std::filesystem::path path;
};

// The folder's entries (files and folders, no recursion) ordered by the lowercase form of their
// names, ties kept in listing order. A folder that cannot be listed gives an empty list.
std::vector<Entry> sorted_entries(const std::filesystem::path& folder);

// The bytes of the file at the "/"-separated `path` (empty components ignored) inside the
// image; nothing when the image file or the path does not exist.
kelvo_base::Result<std::optional<Bytes>> read_level3_file(const std::filesystem::path& image, std::string_view path);

// UTF-16LE name bytes as UTF-8 text; an odd byte count or an unpaired surrogate is refused with
// "RomFS name is not valid UTF-16".
kelvo_base::Result<std::string> utf16_name(std::span<const std::uint8_t> bytes);

// "RomFS metadata is truncated", kind InvalidInput.
kelvo_base::KelvoError invalid();

}  // namespace kelvo_assets::romfs
