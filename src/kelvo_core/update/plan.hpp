#pragma once
// Whether a downloaded package (a ZIP archive or an extracted package folder) may update an
// installation, decided before anything is written: refusals, a status answer ("unchanged",
// "confirmation_required"), or everything staging needs in one Plan. Planning takes no lock
// and changes nothing on disk.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/update/downloaded_package.hpp"
#include "kelvo_core/update/member_changes.hpp"
#include "kelvo_core/update/package_inventory.hpp"
#include "kelvo_core/update/release_signature.hpp"

namespace kelvo_core::update {

// 256 MiB of room kept free beyond what an update writes.
inline constexpr std::uint64_t kUpdateSpaceMargin = 268435456ULL;

struct UpdateRequest {
  std::filesystem::path source;  // the downloaded ZIP archive or package folder, as given
  bool source_is_folder = false;
  std::filesystem::path package_root;  // the installation to update
  std::optional<std::filesystem::path> data_root;
  bool standard_hud_layout = false;
  bool allow_downgrade = false;
  bool allow_unsigned = false;
  bool relaunch = false;
};

struct PlanOptions {
  release_signature::Trust trust;
  // Test seam: the free bytes of the activation root's volume instead of measuring them; a
  // value of none inside means that no figure can be had.
  std::optional<std::optional<std::uint64_t>> free_space;
};

struct Plan {
  UpdateRequest request;
  std::filesystem::path activation_root;
  std::filesystem::path data_root;
  package_inventory::ReleaseManifest installed_manifest;
  package_inventory::ReleaseManifest new_manifest;
  package_inventory::ChangeSet changes;
  std::string installed_state;
  std::optional<std::string> signature;
  release_signature::Authenticity authenticity;
  std::optional<std::string> installed_reason;
  std::optional<std::string> recipe;
  Members members;

  // The document the plan job and the plan-only command report.
  kelvo_base::JsonObject summary() const;
};

// The successful end of planning: a Plan to stage, or a status answer to report instead.
struct PlanOutcome {
  std::variant<Plan, kelvo_base::JsonObject> value;

  Plan* ready() { return std::get_if<Plan>(&value); }
  const kelvo_base::JsonObject* answer() const { return std::get_if<kelvo_base::JsonObject>(&value); }
};

kelvo_base::Result<PlanOutcome> plan(const UpdateRequest& request, const PlanOptions& options);

// The bytes the update needs on the activation root's volume: every file staging writes (each
// member of the new release, the manifest, its signature and the helper copy), the installed
// files the update keeps until it finishes, and the margin; it stops at the largest value
// instead of overflowing.
std::uint64_t needed_space(const package_inventory::ReleaseManifest& next, const std::optional<std::string>& signature,
                           const package_inventory::ChangeSet& changes);

}  // namespace kelvo_core::update
