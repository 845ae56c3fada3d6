#pragma once
// The native interface layer of the other edition: a prepared RomFS overlay folder ("romfs" in
// a generation folder) with its receipt ("romfs.receipt.json") and its static coverage font
// pack ("font_coverage.zip") beside it. The runtime mounts every file anywhere under the layer,
// so a layer is trusted only while it holds exactly the expected members with the expected
// bytes, and no link.
#include <filesystem>
#include <string_view>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_assets::mm3d_ui {

// The fingerprint manifest compiled into this build (the build setting
// KELVO_MM3D_FINGERPRINTS_FILE). Without that setting it holds the layout entries without
// their digests, so that no layer verifies.
std::string_view embedded_fingerprints();

// Checks the layer folder against the embedded fingerprint manifest and its receipt; returns
// the first problem met. Read-only: nothing is written, repaired or deleted. The token is
// polled before every read of a digest.
kelvo_base::Status verify_layer(const std::filesystem::path& layer, const kelvo_base::CancelToken& cancel);
// The same against the given manifest text.
kelvo_base::Status verify_layer(const std::filesystem::path& layer, std::string_view fingerprints,
                                const kelvo_base::CancelToken& cancel);

// The receipt and the font pack that belong to a layer folder.
std::filesystem::path receipt_path(const std::filesystem::path& layer);
std::filesystem::path font_pack_path(const std::filesystem::path& layer);

}  // namespace kelvo_assets::mm3d_ui
