#pragma once
// The water texture catalog: every water texture of the game's models named by the asset hash
// of its full-size image, its width and height, with a role mask; built from the user's RomFS
// with the recipe's water catalog profile or with the built-in rules below, and kept in a
// receipt-guarded cache folder of the data root.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_assets/model_catalog.hpp"
#include "kelvo_assets/report.hpp"
#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_assets::water {

using model_catalog::ByteView;
using model_catalog::CmbTexture;

// Bits per pixel of a texture's (format word, component type word), or none for a pair the
// 3DS GPU has no native format for.
std::optional<unsigned> bits_per_pixel(std::uint16_t format, std::uint16_t type);

// ---- Built-in readers: fixed values, lenient rules -------------------------------------------

// "Model file is truncated".
kelvo_base::KelvoError truncated();
kelvo_base::Result<std::uint16_t> u16_at(ByteView data, std::uint64_t offset);
kelvo_base::Result<std::uint32_t> u32_at(ByteView data, std::uint64_t offset);

// Appends the textures of a version-6 CMB model beginning at `position` of `data`; a model
// that is not one is passed over.
kelvo_base::Status cmb_textures(ByteView data, std::uint64_t position, std::vector<CmbTexture>& out);
// Every "cmb " of a ZSI file, in increasing order, models inside models included.
kelvo_base::Result<std::vector<CmbTexture>> zsi_textures(ByteView data);
// The CMB members of a ZAR archive; a file without the ZAR magic lists nothing.
kelvo_base::Result<std::vector<CmbTexture>> zar_textures(ByteView data);

// The built-in role of a texture name (0: not water), and the role of a name already known
// to be water (given in lower case).
std::uint8_t water_role(std::string_view texture_name);
std::uint8_t role_of(std::string_view lowered_name);

// Whether a RomFS-relative name ("folder/file") is a model file of the built-in walk.
bool is_model_file(std::string_view relative_name);

// Hands every model file of the folders "scene" and "actor" to `visit`.
kelvo_base::Status romfs_model_files(const std::filesystem::path& romfs, const kelvo_base::CancelToken& cancel,
                                     const model_catalog::ModelFileVisitor& visit);

// ---- The catalog -------------------------------------------------------------------------------

inline constexpr std::string_view kCatalogFirstLine = "ostrelin-water-textures 1";

struct Catalog {
  std::string text;
  kelvo_base::JsonObject summary;  // "model_files", "textures", "water_textures"
};

kelvo_base::Result<Catalog> build_catalog(const std::filesystem::path& romfs, const kelvo_base::CancelToken& cancel);
kelvo_base::Result<Catalog> build_catalog_with_profile(const std::filesystem::path& romfs,
                                                       const kelvo_base::JsonValue& profile,
                                                       const kelvo_base::CancelToken& cancel);

// The water texture catalog of the title's RomFS, built or reused in
// <data root>/cache/water/<identity key>/water_textures.txt; nothing when the recipe names no
// RomFS SHA-256. The recipe's "water_catalog", when present and not null, is the profile.
kelvo_base::Result<std::optional<std::filesystem::path>> prepare_water_textures(
    const std::filesystem::path& data_root, const kelvo_base::JsonValue& recipe, const std::filesystem::path& romfs,
    const Report& report, const kelvo_base::CancelToken& cancel);

}  // namespace kelvo_assets::water
