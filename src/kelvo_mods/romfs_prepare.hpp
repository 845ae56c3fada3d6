#pragma once
// The RomFS overlay of an installed title: the enabled catalogued mods whose files are
// available (extracted from their stored original archive when needed) and the custom RomFS
// folder when it is on, merged into at most one overlay. Overlay folders are content-addressed
// ("<data root>/mods/romfs/<identity key>"): the same choices over the same game data find the
// overlay built before, and any change gives a new folder. What lies in the mods or the game
// data is reported as a progress message and leaves the native files in use; only failures to
// read or write files, cancellation, unreadable settings, a broken archive contract and a
// process manifest without a service view stop the caller.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_mods/archive.hpp"
#include "kelvo_mods/catalog.hpp"
#include "kelvo_mods/custom_romfs.hpp"
#include "kelvo_mods/overlay.hpp"
#include "kelvo_mods/romfs_mods.hpp"

namespace kelvo_mods::extract {
class ArchiveExtractor;  // kelvo_mods/extract.hpp
}

namespace kelvo_mods::overlay {

// (stage, message); every message here has the stage "mods".
using Progress = std::function<void(std::string_view stage, std::string_view message)>;

// One catalogued mod applied to an overlay.
struct Applied {
  archive::ArchiveContract contract;
  catalog::RomFsMod entry;
  romfs_mods::MemberMap members;  // RomFS path -> extracted file
};

// The custom folder's files that an overlay carries.
struct AppliedCustom {
  std::vector<custom_romfs::CustomFile> files;  // in the scan's order
  std::optional<std::string> name;

  // [[RomFS path, size, SHA-256], ...], hashing every file (the token is tested before each read).
  kelvo_base::Result<kelvo_base::JsonValue> identity(const kelvo_base::CancelToken& cancel) const;
  // {"unsupported": true, "name", "files", "paths"}
  kelvo_base::JsonObject receipt() const;
};

// Matches the scanned custom files against the game's RomFS and adds those it holds to the
// replacements, where they win over a mod's file for the same path. Files the game data lacks
// and files that replace a mod's are reported one message each. Nothing (after a message) when
// the game data's records cannot be read.
kelvo_base::Result<std::optional<AppliedCustom>> apply_custom(custom_romfs::Scan scan,
                                                              const std::vector<Applied>& mods,
                                                              const std::filesystem::path& image,
                                                              std::uint64_t view_offset, std::uint64_t view_size,
                                                              Replacements& replacements, const Progress& progress);

struct ServiceView {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};
using ServiceViewSource = std::function<kelvo_base::Result<ServiceView>()>;

struct RomfsModRequest {
  const catalog::Catalog& catalog;
  std::filesystem::path package_root;
  std::filesystem::path data_root;
  const kelvo_base::JsonValue& recipes;  // the package's supported-revisions document
  std::filesystem::path romfs_path;      // the verified RomFS image
  std::string romfs_sha256;              // as the title preparation verified it
  extract::ArchiveExtractor& extractor;
  kelvo_base::CancelToken cancel;
};

// The overlay file of the current choices, built or reused; nothing when no overlay applies.
// The service view is read only when there is something to apply.
kelvo_base::Result<std::optional<std::filesystem::path>> prepare_romfs_mods(const RomfsModRequest& request,
                                                                            const ServiceViewSource& service_view,
                                                                            const Progress& progress);

// Whether the overlay and its "import.json" can be used unchanged: both are files, the record's
// "source" equals the identity (objects without regard to member order, numbers by kind and
// value) and its "overlay_sha256" is the overlay's digest. Only cancellation is an error.
kelvo_base::Result<bool> reusable_overlay(const std::filesystem::path& overlay_path,
                                          const std::filesystem::path& record_path,
                                          const kelvo_base::JsonObject& identity,
                                          const kelvo_base::CancelToken& cancel);

// "source"."romfs_service_offset" and "romfs_service_size" of a process manifest.
kelvo_base::Result<ServiceView> romfs_service_view(const std::filesystem::path& manifest);

}  // namespace kelvo_mods::overlay
