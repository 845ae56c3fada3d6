#pragma once
// The Level-3 file table of a RomFS service view: every file's path and where its data lies.
// Strict and bounded: only the two metadata tables (each at most 16 MiB) are read, never the
// file data or the hash tables; every inconsistency is refused with its own sentence, and
// loops in the directory or file chains end in a refusal instead of running forever.
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_mods/refusal.hpp"

namespace kelvo_base::os {
class File;  // kelvo_base/os/files.hpp
}

namespace kelvo_mods::overlay {

struct FileExtent {
  std::uint64_t offset = 0;  // from the header's file data offset
  std::uint64_t size = 0;
  std::uint32_t record = 0;  // the file's metadata entry, as an offset in the file metadata table
};

// The 40-byte Level-3 header, field by field.
struct Level3Header {
  std::uint32_t header_size = 0;
  std::uint32_t dir_hash_offset = 0;
  std::uint32_t dir_hash_size = 0;
  std::uint32_t dir_meta_offset = 0;
  std::uint32_t dir_meta_size = 0;
  std::uint32_t file_hash_offset = 0;
  std::uint32_t file_hash_size = 0;
  std::uint32_t file_meta_offset = 0;
  std::uint32_t file_meta_size = 0;
  std::uint32_t file_data_offset = 0;
};

struct RomfsRecords {
  // By "/"-joined path below the root, no leading "/" (a root file has its bare name).
  std::unordered_map<std::string, FileExtent> files;
  Level3Header header;
};

inline constexpr std::uint32_t kDirEntryFixedSize = 24;
inline constexpr std::uint32_t kFileEntryFixedSize = 32;

// The `length` bytes at view offset `offset`: refused with "RomFS extent outside the service
// view" when they reach past the view, "Truncated RomFS" when the image ends first.
kelvo_base::Result<Refusable<std::vector<std::uint8_t>>> read_view_range(kelvo_base::os::File& image,
                                                                       std::uint64_t view_offset,
                                                                       std::uint64_t view_size, std::uint64_t offset,
                                                                       std::uint64_t length);

// Reads the records of the view [view_offset, view_offset + view_size) of an open image.
// Operating-system failures are errors with the context "Cannot read the RomFS".
kelvo_base::Result<Refusable<RomfsRecords>> read_records(kelvo_base::os::File& image, std::uint64_t view_offset,
                                                         std::uint64_t view_size);

// The same, with a refusal turned into an InvalidInput error carrying its sentence.
kelvo_base::Result<RomfsRecords> romfs_file_records(kelvo_base::os::File& image, std::uint64_t view_offset,
                                                    std::uint64_t view_size);

// The name of the metadata entry at `entry_offset` of a table whose entries have `fixed_size`
// bytes before the name (24 for directories, 32 for files).
Refusable<std::string> name_of(std::span<const std::uint8_t> table, std::uint64_t entry_offset,
                               std::uint32_t fixed_size);

}  // namespace kelvo_mods::overlay
