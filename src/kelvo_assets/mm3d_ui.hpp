#pragma once
// The native interface layer of the other edition: a prepared RomFS overlay folder ("romfs" in
// a generation folder) with its receipt ("romfs.receipt.json") and its static coverage font
// pack ("font_coverage.zip") beside it. The runtime mounts every file anywhere under the layer,
// so a layer is trusted only while it holds exactly the expected members with the expected
// bytes, and no link.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The generator text compiled into this build (the build setting KELVO_MM3D_GENERATOR_FILE),
// empty without it. Its digest is part of a layer's identity.
std::string_view embedded_generator_text();

// Member path -> bytes, as the restoration layout step yields them.
using Members = std::map<std::string, std::vector<std::uint8_t>>;
// The restoration layout step: given the package's recipe folder and the user's RomFS image,
// the members it restores.
using RestorationLayout =
    std::function<kelvo_base::Result<Members>(const std::filesystem::path& recipe, const std::filesystem::path& romfs)>;
// This build's step: it reads nothing and refuses with "This Kelvo does not prepare Quillmark;
// use the Quillmark Kelvo." (InvalidInput), since only that edition's own tool restores them.
kelvo_base::Result<Members> restoration_layout(const std::filesystem::path& recipe, const std::filesystem::path& romfs);

// What a preparation checks against and derives from. compiled() is this build's: the build
// settings (all empty by default, so that no code identity passes the gate) and the refusing
// restoration step.
struct PrepareSettings {
  std::vector<std::string> code_identities;  // SHA-256 of the supported "code.bin"
  std::string fingerprints;                  // the fingerprint manifest
  std::string hd_font_sha256;                // the packaged HD font
  std::string message_specs;                 // default reviewed dialogue specification
  std::string generator;                     // the generator text
  RestorationLayout restoration = restoration_layout;
  static PrepareSettings compiled();
};

// ---- small steps of the preparation ----

// The whole file, at most 64 MiB ("MM UI input exceeds preparation limit" above).
kelvo_base::Result<std::vector<std::uint8_t>> read(const std::filesystem::path& path);
// One file of the user's RomFS by its "/"-separated path ("Missing MM UI resource: " + path).
kelvo_base::Result<std::vector<std::uint8_t>> native(const std::filesystem::path& romfs, std::string_view path);
// The member path a "restoration" input names (without "romfs/"); none for a malformed one.
std::optional<std::string> restoration_input(std::string_view input);

// The layer for the title whose code has the given SHA-256. Every other game gets no result,
// and nothing is read or created. For the other edition's code the layer is rebuilt from the
// user's RomFS and kept as a generation under "prepared/mm3d-ui" in the data root; an
// unchanged generation is reused. This build's restoration step refuses (see
// restoration_layout), so for that code the preparation ends there.
kelvo_base::Result<std::optional<PreparedUi>> prepare(const std::filesystem::path& package_root,
                                                      const std::filesystem::path& data_root,
                                                      const std::filesystem::path& romfs,
                                                      std::string_view code_sha256, std::string_view romfs_sha256,
                                                      const Report& report, const kelvo_base::CancelToken& cancel);
// The same against the given code identities of the other edition, with the build's settings
// otherwise.
kelvo_base::Result<std::optional<PreparedUi>> prepare(const std::filesystem::path& package_root,
                                                      const std::filesystem::path& data_root,
                                                      const std::filesystem::path& romfs,
                                                      std::string_view code_sha256, std::string_view romfs_sha256,
                                                      const Report& report, const kelvo_base::CancelToken& cancel,
                                                      std::span<const std::string> code_identities);
// The same against the given settings.
kelvo_base::Result<std::optional<PreparedUi>> prepare(const std::filesystem::path& package_root,
                                                      const std::filesystem::path& data_root,
                                                      const std::filesystem::path& romfs,
                                                      std::string_view code_sha256, std::string_view romfs_sha256,
                                                      const Report& report, const kelvo_base::CancelToken& cancel,
                                                      const PrepareSettings& settings);

// Removes what stopped preparations left below the data root: the pointer's write temporaries
// and the generations they staged but never named; never what a running preparation holds.
void remove_stopped_work(const std::filesystem::path& data_root);

}  // namespace kelvo_assets::mm3d_ui
