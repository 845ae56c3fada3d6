#pragma once
// The extracted or staged title inputs that extraction, staging and publication exchange.
#include <cstdint>
#include <filesystem>

#include "kelvo_base/hashing.hpp"

namespace kelvo_rom {

// One extracted or staged input file.
struct ExtractedFile {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  kelvo_base::hashing::Digest sha256{};  // raw, not hex
};

// Where the inputs came from; the values are stored and compared as numbers.
enum class ContainerKind : std::uint8_t {
  CardImage = 0,
  BareNcch = 1,
  ExtractedFolder = 2,
};

// The three inputs of one title, all lying directly in one folder.
struct ExtractedTitleInputs {
  ExtractedFile code;      // "code.bin", always plain (decompressed) code
  ExtractedFile exheader;  // "exheader.bin", exactly 2048 bytes
  ExtractedFile romfs;     // "romfs.bin", the RomFS image starting with "IVFC"
  std::uint64_t program_id = 0;
  std::uint32_t partition_index = 0;
  ContainerKind container = ContainerKind::CardImage;
};

inline constexpr std::uint64_t kExheaderSize = 0x800;
// The most code a title may have once decompressed, and so the most any code file may hold.
inline constexpr std::uint64_t kMaxCodeSize = 0x20000000;

}  // namespace kelvo_rom
