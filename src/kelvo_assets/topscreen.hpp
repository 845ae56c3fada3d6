#pragma once
// The served title's single-screen interface pack, prepared into the data root's
// "mods/topscreen/<identity key>" folder from the package's checked resources and the user's
// RomFS: the texture-override pack "atlas_overrides.z3az", the Link animations
// "zelda_link_ext.zar", the optional HD atlas "ui_atlas_hd.png" and the coverage font pack
// "font_coverage.zip", vouched for by the receipts "import.json" and "fonts_import.json".
// Each receipt is written after the files it covers, so an interrupted step is redone.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_assets/report.hpp"
#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_assets::topscreen {

// What the build knows of the packaged resources and the credits the receipts carry. The values
// belong with the package's resources and come from build settings (KELVO_TOPSCREEN_*); all are
// empty by default, and an empty digest refuses every package: a digest read from the package
// itself would prove nothing.
struct PackConstants {
  std::string ui_atlas_sha256;          // "rorerureruvi-3.0/custom_ui01.ctxb"
  std::string link_animations_sha256;   // "rorerureruvi-3.0/zelda_link_ext.zar"
  std::string hd_font_sha256;           // "rorerureruvi-3.1/ltn16.qbf"
  std::string attribution;              // the texture receipt's credit line
  std::string source_url;               // the web page of the credited work
  std::string ui_atlas_hd_attribution;  // the credit line of an installed HD atlas

  // The values compiled into this build.
  static const PackConstants& compiled();
};

// The packaged resources and their fixed sizes.
inline constexpr std::uint64_t kUiAtlasSize = 131'144;
inline constexpr std::uint64_t kLinkAnimationsSize = 186'404;
inline constexpr std::uint64_t kHdFontSize = 427'592;

struct BundledAssets {
  std::filesystem::path ui_atlas;
  std::filesystem::path link_animations;
  std::filesystem::path hd_font;
};

// The three resources below the package root, each a regular file of its size and digest;
// otherwise an ArtifactIntegrity error naming the first one that is not.
kelvo_base::Result<BundledAssets> bundled_assets(const std::filesystem::path& package_root,
                                                 const PackConstants& constants, const kelvo_base::CancelToken& cancel);

// Prepares or reuses the pack. None for a recipe of another title (nothing is looked at);
// otherwise the path of "atlas_overrides.z3az". `ui_atlas_hd` is the HD interface atlas PNG
// from the user's HD interface pack, when there is one.
kelvo_base::Result<std::optional<std::filesystem::path>> prepare_topscreen_assets(
    const std::filesystem::path& package_root, const std::filesystem::path& data_root,
    const kelvo_base::JsonObject& recipe, const std::filesystem::path& romfs,
    const std::optional<std::filesystem::path>& ui_atlas_hd, const Report& report,
    const kelvo_base::CancelToken& cancel, const PackConstants& constants = PackConstants::compiled());

// Removes from every pack folder below the data root the temporaries of writes that stopped
// processes left, each folder once no other process writes in it (its writer lock, the
// folder's name + ".lock" beside it).
void remove_stopped_writes(const std::filesystem::path& data_root);

// The regular file of that name in the same folder as `file`, when there is one.
std::optional<std::filesystem::path> beside(const std::optional<std::filesystem::path>& file, std::string_view name);

// Whether the receipt names this identity as its "source" (by the legacy value equality) and
// records the pack's current SHA-256 as "pack_sha256". A receipt that cannot be loaded as a
// JSON object (within the document limit, from a regular file) is a mismatch: the step that
// wrote it is redone.
kelvo_base::Result<bool> receipt_matches(const std::filesystem::path& receipt, const kelvo_base::JsonObject& identity,
                                         const std::filesystem::path& pack, const kelvo_base::CancelToken& cancel);

// The whole HD atlas, checked to be a PNG whose width is a multiple of 512 (at least 512) and
// whose height is half its width.
kelvo_base::Result<std::string> checked_ui_atlas_hd(const std::filesystem::path& path);

}  // namespace kelvo_assets::topscreen
