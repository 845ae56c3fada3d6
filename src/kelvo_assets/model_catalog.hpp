#pragma once
// The game's model containers as a recipe's water catalog profile describes them: LzS
// decompression, GAR archives, ZSI scene and room files and the texture chunk of CMB models,
// read strictly (every offset and size checked before it is used), and the profile itself.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/os/files.hpp"

namespace kelvo_base {
class JsonValue;  // kelvo_base/json.hpp
}

namespace kelvo_assets::model_catalog {

using ByteView = std::span<const std::uint8_t>;

// One texture of a model: its name, its size in pixels and the bytes of its full-size image
// (the first mip level), borrowed from the model data it was listed from.
struct CmbTexture {
  std::string name;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  ByteView base;
};

inline constexpr std::uint32_t kLzsMagic = 0x01537A4C;   // "LzS" 0x01
inline constexpr std::uint32_t kGarMagic = 0x02524147;   // "GAR" 0x02
inline constexpr std::uint32_t kCmbMagic = 0x20626D63;   // "cmb "
inline constexpr std::uint32_t kTexMagic = 0x20786574;   // "tex "
// The largest decompressed size an LzS header may declare; nothing larger is ever reserved.
inline constexpr std::uint32_t kMaxLzsOutput = 0x4000000;

// The decompressed bytes when the data begins with the LzS magic, else a copy of the data.
kelvo_base::Result<std::vector<std::uint8_t>> unpack_lzs(ByteView data);

// The error of every failure of these readers: kind InvalidInput, the message alone.
kelvo_base::KelvoError invalid(std::string_view message);
// Bounds-checked reads: the sub-range [offset, offset + length), or a little-endian value.
kelvo_base::Result<ByteView> bytes(ByteView data, std::uint64_t offset, std::uint64_t length);
kelvo_base::Result<std::uint16_t> u16_at(ByteView data, std::uint64_t offset);
kelvo_base::Result<std::uint32_t> u32_at(ByteView data, std::uint64_t offset);
// The bytes of a name field before its first NUL, which must be ASCII.
kelvo_base::Result<std::string> name(ByteView field);
// The lenient reading of the same bytes: every byte of 0x80 or above becomes U+FFFD.
std::string lossy_name(ByteView field);

// The size of a texture's full-size image: width and height each raised to at least 8 and
// rounded up to a multiple of 8, times the bits per pixel, over 8.
std::uint64_t base_level_size(std::uint16_t width, std::uint16_t height, unsigned bits_per_pixel);

// The most a file of an extracted RomFS is read to when the readers take it whole (rooms,
// models): the largest LzS payload they accept, far above any room or model of the game.
inline constexpr std::uint64_t kMaxRomfsFileBytes = kMaxLzsOutput;

// The whole content of a file of an extracted RomFS, read with the bounded read: a FIFO or a
// device at the name is refused, never waited on or read without end, and so is a file of more
// than kMaxRomfsFileBytes bytes.
kelvo_base::os::OsResult<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path);
// Whether the RomFS path is an extracted folder (else it is taken as an image file).
bool is_romfs_folder(const std::filesystem::path& romfs);

// Where a CMB model's header keeps its texture chunk and texture data.
struct CmbLayout {
  std::uint32_t version = 0;
  std::uint64_t header_bytes = 0;
  std::uint64_t texture_chunk_offset = 0;
  std::uint64_t texture_data_offset = 0;
};

// A water role: a texture whose lowered name contains any of `contains` gets `mask`.
struct Role {
  std::vector<std::string> contains;
  std::uint8_t mask = 0;
};

struct WaterRules {
  std::vector<std::string> exclude;
  std::vector<Role> roles;
};

// Receives one selected file: its RomFS-relative name ("folder/file") and its bytes.
using ModelFileVisitor = std::function<kelvo_base::Status(std::string_view name, std::vector<std::uint8_t> bytes)>;

struct Profile {
  std::string title;
  std::uint32_t revision = 0;
  std::vector<std::string> directories;
  std::vector<std::string> suffixes;
  std::string zsi_magic;  // 8 hexadecimal digits
  CmbLayout cmb;
  WaterRules water_rules;

  // Reads a "water_catalog" value: each record as an object with all its keys or as an array
  // of its fields in order. Faults of shape give "invalid water catalog profile", failed
  // checks "invalid water catalog profile bounds".
  static kelvo_base::Result<Profile> parse(const kelvo_base::JsonValue& value);

  // Hands every selected file of the RomFS (an extracted folder or an image file) to `visit`,
  // folder by folder in the order of `directories`; the first error ends the walk.
  kelvo_base::Status files(const std::filesystem::path& romfs, const kelvo_base::CancelToken& cancel,
                           const ModelFileVisitor& visit) const;

  // The role mask of a texture name; 0 means not water.
  std::uint8_t water_role(std::string_view texture_name) const;

  // The textures of one selected file (its bytes already through unpack_lzs), chosen by the
  // ending of its name: ".zsi" scene files, ".gar" or ".gar.lzs" archives. They borrow from
  // `data`.
  kelvo_base::Result<std::vector<CmbTexture>> textures(std::string_view file_name, ByteView data) const;

  // Appends the textures of the CMB model at the start of `model` (which may extend past it).
  kelvo_base::Status cmb_textures(ByteView model, std::vector<CmbTexture>& out) const;
};

}  // namespace kelvo_assets::model_catalog
