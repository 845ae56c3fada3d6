/*
 * Decides whether a package may update an installation and gathers what staging will need. plan
 * locates the installation, turns away one with an update or activation under way, opens the
 * package, then compares manifests, versions, recipes and files, and last weighs the free space.
 * The first failed check ends it with an error, while an unchanged release and an unconfirmed
 * downgrade come back as successful answers. Later steps use what earlier ones established, so
 * their order matters. Plan::summary turns the finished plan into the reported document.
 */
#include "kelvo_core/update/plan.hpp"

#include <limits>
#include <string_view>
#include <utility>

#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_core/install/preflight.hpp"
#include "kelvo_core/install/records.hpp"
#include "kelvo_core/install/repair.hpp"
#include "kelvo_core/install/sources.hpp"
#include "kelvo_core/install/versions.hpp"
#include "kelvo_core/installation/inspect.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/installation/lock.hpp"
#include "kelvo_core/installation/session.hpp"
#include "kelvo_core/installation/update_gate.hpp"
#include "kelvo_native/system.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_core::update {

namespace fs = std::filesystem;
namespace inventory = kelvo_core::package_inventory;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::fail;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Subject;

namespace {

// The release whose file names an update uses: the Windows package.
constexpr std::string_view kPlanTarget = "x86_64-w64-windows-gnu";
// Both members must stand in the package's manifest under exactly these names, or plan refuses the
// package.
constexpr std::string_view kPlanHelperMember = "kelvo/ostrelin-update-helper.exe";
constexpr std::string_view kPlanToolMember = "kelvo/ostrelin-kelvo.exe";

// Comparing with max - b keeps the test itself from wrapping. With a = max - 5, b = 5 gives max
// exactly, while b = 10 finds a above max - 10 and returns max instead of a small wrapped sum that
// would pass the space check.
std::uint64_t plan_add_capped(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A missing text becomes an explicit null, so the key is still present in the document.
JsonValue plan_optional_text(const std::optional<std::string>& text) {
  return text ? JsonValue(*text) : JsonValue(nullptr);
}

KelvoError plan_refusal(ErrorKind kind, std::string message) {
  return KelvoError::make(kind, std::move(message)).with_operation(ErrorOperation::Update);
}

KelvoError plan_package_refusal(std::string message) {
  return KelvoError::make(ErrorKind::ArtifactIntegrity, std::move(message))
      .with_subject(Subject::Package)
      .with_operation(ErrorOperation::PackageVerify);
}

// The installation's status word, its incompatibility reason and its recipe, as inspected.
struct PlanInstalled {
  std::string status;
  std::optional<std::string> reason;
  std::optional<std::string> recipe;
};

PlanInstalled plan_installed(const state::InstallationState& installed) {
  PlanInstalled out;
  out.status = std::string(installed.status());
  // The visitor is compiled for every state, so the fields are reached under if constexpr: a state
  // without a recipe or reason member would not compile otherwise. States outside these branches
  // leave both values empty.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, state::Ready> || std::is_same_v<T, state::UpdateAvailable> ||
                      std::is_same_v<T, state::NeedsGameInput>) {
          out.recipe = v.recipe;
        } else if constexpr (std::is_same_v<T, state::Incompatible>) {
          out.reason = std::string(state::code(v.reason));
        }
      },
      installed.value());
  return out;
}

}  // namespace

std::uint64_t needed_space(const inventory::ReleaseManifest& next, const std::optional<std::string>& signature,
                           const inventory::ChangeSet& changes) {
  // Staging writes every member of the new release, not only the changed ones, and the helper
  // copy beside them, on the activation root's volume.
  std::uint64_t needed = 0;
  for (const inventory::FileRecord& record : next.files) needed = plan_add_capped(needed, record.bytes);
  // The helper is already in the sum as a member; this second count is for its separate copy. A
  // manifest without it adds nothing here, and plan has refused such a package before asking for
  // the space.
  if (const inventory::FileRecord* helper = next.file(kPlanHelperMember)) needed = plan_add_capped(needed, helper->bytes);
  needed = plan_add_capped(needed, next.raw_bytes.size());
  if (signature) needed = plan_add_capped(needed, signature->size());
  // The installed files an update replaces or removes are kept until it finishes.
  for (const inventory::Change& change : changes.changes)
    if (change.old_record) needed = plan_add_capped(needed, change.old_record->bytes);
  // For members of 100 MiB with a 2 MiB helper among them, and 30 MiB of replaced or removed
  // files, the result is 100 + 2 + 30 + 256 = 388 MiB, plus the manifest and signature.
  return plan_add_capped(needed, kUpdateSpaceMargin);
}

Result<PlanOutcome> plan(const UpdateRequest& request, const PlanOptions& options) {
  // 1-2: where the installation lies.
  const layout::HostLayout host_layout =
      KELVO_TRY(layout::for_package(request.package_root, kelvo_base::os::EnvLookup::process(), layout::current_host()));
  const fs::path root = host_layout.activation_root;
  fs::path data_root = KELVO_TRY(install::data_root(request.data_root, root));

  // 3-5: nothing else may be changing the installation.
  if (lock::is_held_exclusively(update_gate::gate_path(root)))
    return fail(update_gate::in_progress(update_gate::gate_path(root), ErrorOperation::Update));
  // Asked only after the gate was found free. Recovery holds the gate while a journal exists, so
  // testing the journal first would report running work as an interrupted update.
  if (update_gate::pending(root))
    return fail(update_gate::interrupted(update_gate::journal_path(root), ErrorOperation::Update));
  if (kelvo_base::os::status_follow(transaction::journal_path(root)))
    return fail(plan_refusal(ErrorKind::RecoveryRequired, "An activation was interrupted; repair the installation before updating"));

  // 6: the installation must say which files are its own.
  auto installed_manifest = KELVO_TRY(inventory::installed_manifest(root));
  if (!installed_manifest)
    return fail(KelvoError::make(ErrorKind::IncompatibleTarget,
                                 "This folder has no release inventory (docs/release-manifest.json), so Kelvo cannot tell "
                                 "which files belong to the package. Extract the new version to a new folder instead.")
                    .with_subject(Subject::InstalledData)
                    .with_operation(ErrorOperation::Update));

  // 7-8: the package and its signed manifest.
  std::optional<Members> opened;
  if (request.source_is_folder) {
    fs::path folder = KELVO_TRY(kelvo_prepare::paths::resolve(request.source));
    // The source is resolved before the comparison, so another spelling of the installation's own
    // folder can be recognised. Without this check the installation could be planned as its own
    // update.
    if (folder == root)
      return fail(KelvoError::make(ErrorKind::InvalidInput, "Choose a downloaded package, not the installation itself")
                      .with_operation(ErrorOperation::Update));
    opened.emplace(Members::folder(std::move(folder)));
  } else {
    opened.emplace(KELVO_TRY(archive_members(request.source)));
  }
  Members& members = *opened;
  // The trust in the options governs this reading; request.allow_unsigned is not consulted here.
  // The version, member list and recipes used below come from the package, so this step has to
  // precede them.
  NewManifest next = KELVO_TRY(read_new_manifest(members, options.trust));

  // 9-12: the package must be able to update this kind of installation.
  const layout::ReleasePlatform platform = KELVO_TRY(layout::for_target(kPlanTarget));
  KELVO_TRY(inventory::check_update_manifest(next.manifest, platform.target));
  KELVO_TRY(check_archive_members(members, next.manifest, next.signature_bytes.has_value()));
  for (std::string_view required : {kPlanHelperMember, kPlanToolMember})
    if (next.manifest.file(required) == nullptr)
      return fail(plan_package_refusal("This package has no " + std::string(required) +
                                       ", so it cannot update an installation; extract it to a new folder"));

  // 13: versions.
  const std::optional<std::string> installed_version = installed_manifest->version();
  const std::optional<std::string> new_version = next.manifest.version();
  // Equal versions alone do not make a release current: the manifests must also match byte for
  // byte. A rebuilt 1.4.0 with a different manifest therefore continues as an update, and two
  // manifests without a version but with equal bytes count as unchanged.
  if (installed_version == new_version && installed_manifest->raw_bytes == next.manifest.raw_bytes) {
    JsonObject answer;
    answer.append_new("status", JsonValue("unchanged"));
    answer.append_new("reason", JsonValue("current"));
    answer.append_new("version", plan_optional_text(new_version));
    return PlanOutcome{std::move(answer)};
  }
  // Only a pair of known, differing versions is ordered. Going from 2.0.0 to 1.9.0 asks for
  // confirmation unless allow_downgrade is set; a missing version, or a pair compare_versions
  // cannot order, continues without a question.
  if (installed_version && new_version && *installed_version != *new_version) {
    const auto order = refresh::compare_versions(*installed_version, *new_version);
    if (order && *order == std::strong_ordering::greater && !request.allow_downgrade) {
      JsonObject answer;
      answer.append_new("status", JsonValue("confirmation_required"));
      answer.append_new("reason", JsonValue("downgrade"));
      answer.append_new("installed_version", JsonValue(*installed_version));
      answer.append_new("present_version", JsonValue(*new_version));
      return PlanOutcome{std::move(answer)};
    }
  }

  // 14: the installation's state.
  repair::RepairRequest inspect_request;
  inspect_request.package_root = root;
  inspect_request.data_root = data_root;
  // An "incompatible" installation is not refused by the checks below; its reason travels in the
  // plan instead, so that such an installation can still be updated.
  const PlanInstalled installed = plan_installed(state::inspect(inspect_request));
  if (installed.status == "preparing")
    return fail(plan_refusal(ErrorKind::Busy, "Another Kelvo is preparing this installation")
                    .with_reason(ErrorReason::KelvoRunning));
  if (installed.status == "repair_needed" || installed.status == "failed")
    return fail(plan_refusal(ErrorKind::RecoveryRequired, "Repair the installation before updating it"));
  // Updating to a package without the recipe in use would leave the installed game revision
  // unsupported. A state that carries no recipe skips the check, and the package's catalogue is
  // then not read.
  if (installed.recipe && (installed.status == "ready" || installed.status == "update_available" ||
                           installed.status == "needs_game_input")) {
    const auto recipes = KELVO_TRY(catalogue_recipes(members));
    if (std::find(recipes.begin(), recipes.end(), *installed.recipe) == recipes.end())
      return fail(plan_package_refusal("The new package does not support your installed game revision (" +
                                       *installed.recipe + ")")
                      .with_reason(ErrorReason::MissingModule));
  }

  // 15-16: nobody may be using it.
  if (auto busy = session::activity(root).busy_error(ErrorOperation::Update)) return fail(std::move(*busy));
  KELVO_TRY(layout::ensure_runtime_closed(root, platform));

  // 17: the change list, with the manifest and signature files' own changes last.
  inventory::ChangeSet changes = KELVO_TRY(inventory::derive_changes(root, *installed_manifest, next.manifest));
  auto metadata = KELVO_TRY(metadata_changes(root, installed_manifest->relative_path, next.manifest, next.signature_bytes));
  // Entries for the manifest and signature paths are dropped before their own versions are
  // appended, so neither is listed twice. The erasing has to finish before the loop below moves
  // the metadata entries, because the comparison reads their paths.
  std::erase_if(changes.changes, [&](const inventory::Change& change) {
    return std::any_of(metadata.begin(), metadata.end(),
                       [&](const inventory::Change& m) { return m.path == change.path; });
  });
  for (inventory::Change& m : metadata) changes.changes.push_back(std::move(m));

  // 18: free space on the activation root's volume.
  const std::uint64_t needed = needed_space(next.manifest, next.signature_bytes, changes);
  // The outer optional says whether a figure was supplied, the inner one whether it is known. An
  // outer none measures the volume; an outer value holding none stands for an unknown amount.
  const std::optional<std::uint64_t> free =
      options.free_space ? *options.free_space : kelvo_native::system::available_space(root);
  // An unknown amount does not block the update, and exactly enough space passes. Since needed is
  // larger than free inside this branch, the subtraction in the message cannot wrap: 700 MiB
  // needed with 500 MiB free asks for 200 MiB more.
  if (free && needed > *free)
    return fail(KelvoError::make(ErrorKind::StorageFull,
                                 "Not enough free space to update: the new files and the copy of the old ones kept until "
                                 "the update finishes need about " +
                                     preflight::format_bytes(needed) + ", and " + preflight::format_bytes(*free) +
                                     " are free. Free at least " + preflight::format_bytes(needed - *free) +
                                     " on that drive.")
                    .with_operation(ErrorOperation::Update)
                    .with_reason(ErrorReason::InsufficientSpace));

  // 19.
  return PlanOutcome{Plan{
      .request = request,
      .activation_root = root,
      .data_root = std::move(data_root),
      .installed_manifest = std::move(*installed_manifest),
      .new_manifest = std::move(next.manifest),
      .changes = std::move(changes),
      .installed_state = installed.status,
      .signature = std::move(next.signature_bytes),
      .authenticity = std::move(next.authenticity),
      .installed_reason = installed.status == "incompatible" ? installed.reason : std::nullopt,
      .recipe = installed.recipe,
      .members = std::move(members),
  }};
}

JsonObject Plan::summary() const {
  // Indexed by the numeric value of ChangeAction, so the actions must stay within 0 to 2; a
  // further action needs a larger array.
  std::uint64_t counts[3] = {0, 0, 0};
  std::uint64_t staged = 0;
  for (const inventory::Change& change : changes.changes) {
    ++counts[static_cast<int>(change.action)];
    // Sums only the new content of changed files, so it is a different figure from needed_space,
    // which counts the whole release. With one 5 MiB file replaced in a 100 MiB release, this file
    // contributes 5 MiB and the unchanged ones nothing.
    if (change.new_record) staged = plan_add_capped(staged, change.new_record->bytes);
  }
  JsonArray modified;
  for (const std::string& path : changes.locally_modified) modified.emplace_back(path);
  JsonObject o;
  o.append_new("status", JsonValue("ready"));
  o.append_new("previous_version", plan_optional_text(installed_manifest.version()));
  o.append_new("version", plan_optional_text(new_manifest.version()));
  o.append_new("authenticity", JsonValue(authenticity.to_value()));
  o.append_new("installed_state", JsonValue(installed_state));
  o.append_new("installed_reason", plan_optional_text(installed_reason));
  o.append_new("recipe", plan_optional_text(recipe));
  o.append_new("replace", JsonValue(counts[static_cast<int>(inventory::ChangeAction::Replace)]));
  o.append_new("add", JsonValue(counts[static_cast<int>(inventory::ChangeAction::Add)]));
  o.append_new("remove", JsonValue(counts[static_cast<int>(inventory::ChangeAction::Remove)]));
  o.append_new("unchanged", JsonValue(changes.unchanged));
  o.append_new("locally_modified", JsonValue(std::move(modified)));
  o.append_new("staged_bytes", JsonValue(staged));
  o.append_new("hud_layout", JsonValue(request.standard_hud_layout ? "standard" : "keep"));
  return o;
}

}  // namespace kelvo_core::update
