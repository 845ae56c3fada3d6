#pragma once
// The binary RomFS overlay "romfs_overlay.z3ed" ("Z3ED", version 1, little-endian): laid over
// the user's unchanged RomFS image, it makes the service view show replacement files. For each
// replaced file it patches the 16 bytes of the file's Level-3 metadata entry that hold its data
// offset and size so that they point past the end of the view, and it carries the bytes that
// appear there. The game runtime reads it; the layout binds both sides.
//
//   header (64 bytes): "Z3ED", u32 version 1, u64 view size, u64 view end, u32 n, u32 0,
//                      u64 data start (= 64 + 64 n), 24 zero bytes
//   n records (32 bytes each, by ascending target): u64 target (view offset of the patched
//                      bytes), u64 length 16, u64 file offset of the old bytes, u64 of the new
//   n patch pairs (32 bytes each): the old 16 bytes, then the new u64 data offset (from the
//                      Level-3 file data offset) and u64 size
//   appended data: view positions [view size, view end); each replacement starts at the next
//                      multiple of 16, in the order of its RomFS path, gaps zero
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_mods/refusal.hpp"

namespace kelvo_base::os {
class File;  // kelvo_base/os/files.hpp
}

namespace kelvo_mods::overlay {

inline constexpr std::array<std::uint8_t, 4> kOverlayMagic = {'Z', '3', 'E', 'D'};
inline constexpr std::uint32_t kOverlayVersion = 1;
inline constexpr std::uint64_t kOverlayHeaderSize = 64;
inline constexpr std::uint64_t kMaxReplacementSize = 0x4000000;  // 64 MiB

// RomFS path (as in RomfsRecords::files) -> the file on disk that replaces it, ordered by path.
using Replacements = std::map<std::string, std::filesystem::path>;

struct OverlaySummary {
  std::uint64_t files = 0;
  std::uint64_t base_view_bytes = 0;
  std::uint64_t appended_bytes = 0;  // alignment gaps included
};

struct OverlayPatch {
  std::array<std::uint8_t, 16> old_bytes{};
  std::uint64_t new_offset = 0;  // from the Level-3 file data offset
  std::uint64_t new_size = 0;
  std::uint64_t target = 0;      // view offset of the patched bytes
};

struct PlacedFile {
  std::filesystem::path source;
  std::uint64_t view_position = 0;
  std::uint64_t size = 0;
};

// Plans and writes the overlay for the replacements over the view of the image. On success
// the overlay path holds a complete overlay; on a refusal or an error it is untouched (a
// temporary file beside it is removed).
kelvo_base::Result<Refusable<OverlaySummary>> build_overlay(const std::filesystem::path& image_path,
                                                            std::uint64_t view_offset, std::uint64_t view_size,
                                                            const Replacements& replacements,
                                                            const std::filesystem::path& overlay_path,
                                                            const kelvo_base::CancelToken& cancel);

// Writes the whole layout into an open, empty file and flushes it to disk. Patches are sorted
// by target, placed files in path order. The token is tested before each file is copied.
kelvo_base::Status write_overlay(kelvo_base::os::File& out, const std::vector<OverlayPatch>& patches,
                                 const std::vector<PlacedFile>& placed, std::uint64_t view_size,
                                 std::uint64_t view_end, std::uint64_t data_start,
                                 const kelvo_base::CancelToken& cancel);

}  // namespace kelvo_mods::overlay
