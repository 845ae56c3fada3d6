#pragma once
// The coverage font pack ("font_coverage.zip"): the packaged HD font, each Latin font of the
// user's RomFS unchanged, and a manifest that pairs them character by character, in a stored
// ZIP published in place.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_assets::font_pack {

// The credit line naming where the HD font comes from: a setting of the build
// (KELVO_TOPSCREEN_FONT_ATTRIBUTION), empty unless the release sets it.
std::string_view font_attribution();

// Builds the pack from the HD font and the Latin fonts of the RomFS image ("message/eu/ltn16.qbf"
// first, then "message/us/ltn16.qbf"), publishes it at `pack` and returns its manifest.
kelvo_base::Result<kelvo_base::JsonObject> prepare_font_pack(const std::filesystem::path& hd_font,
                                                             const std::filesystem::path& romfs,
                                                             const std::filesystem::path& pack);
// The same with the credit line given instead of the build's.
kelvo_base::Result<kelvo_base::JsonObject> prepare_font_pack(const std::filesystem::path& hd_font,
                                                             const std::filesystem::path& romfs,
                                                             const std::filesystem::path& pack,
                                                             std::string_view attribution);

// Writes the bytes to the target's name + ".partial" beside it and renames that over the
// target; on failure the sibling is deleted and an earlier target stays as it was.
kelvo_base::Status publish(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

}  // namespace kelvo_assets::font_pack
