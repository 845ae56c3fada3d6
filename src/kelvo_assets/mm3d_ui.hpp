#pragma once
// The native interface layer of the other edition: a prepared RomFS overlay folder ("romfs" in
// a generation folder) with its receipt ("romfs.receipt.json") and its static coverage font
// pack ("font_coverage.zip") beside it. The runtime mounts every file anywhere under the layer,
// so a layer is trusted only while it holds exactly the expected members with the expected
// bytes, and no link.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvo_assets/report.hpp"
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

// A prepared layer: the generation's "romfs" folder the runtime mounts and its
// "message_edits.json".
struct PreparedUi {
  std::filesystem::path layer;
  std::filesystem::path messages;
};

// The layer for the title whose code has the given SHA-256. Every other game gets no result,
// and nothing is read or created. For the other edition's code this build refuses with "This
// Kelvo does not prepare Quillmark; use the Quillmark Kelvo." (InvalidInput): only that
// edition's own tool builds the layer. The code identities are those of the build setting
// KELVO_MM3D_CODE_SHA256.
kelvo_base::Result<std::optional<PreparedUi>> prepare(const std::filesystem::path& package_root,
                                                      const std::filesystem::path& data_root,
                                                      const std::filesystem::path& romfs,
                                                      std::string_view code_sha256, std::string_view romfs_sha256,
                                                      const Report& report, const kelvo_base::CancelToken& cancel);
// The same against the given code identities of the other edition.
kelvo_base::Result<std::optional<PreparedUi>> prepare(const std::filesystem::path& package_root,
                                                      const std::filesystem::path& data_root,
                                                      const std::filesystem::path& romfs,
                                                      std::string_view code_sha256, std::string_view romfs_sha256,
                                                      const Report& report, const kelvo_base::CancelToken& cancel,
                                                      std::span<const std::string> code_identities);

}  // namespace kelvo_assets::mm3d_ui
