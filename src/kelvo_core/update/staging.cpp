/*
 * Turns an accepted update plan into a folder from which the update can be applied without the
 * original package. Each member is copied and checked, then the manifest and signature are
 * written, and the staged copy is tested as a catalog before its programs and the helper copy are
 * made ready. The proposal is built last, so it only ever describes a folder that passed every
 * step. stage owns the folder and removes it on failure, while stage_into only fills it. The
 * commands are recorded in the proposal and not run here.
 */
#include "kelvo_core/update/staging.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/paths.hpp"
#include "kelvo_catalog/platform.hpp"
#include "kelvo_catalog/precompiled.hpp"
#include "kelvo_catalog/recipes.hpp"
#include "kelvo_core/install/transaction.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/update/update_journal.hpp"
#include "kelvo_prepare/path_rules.hpp"

namespace kelvo_core::update {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace inventory = kelvo_core::package_inventory;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::fail;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;

namespace {

constexpr std::string_view kStagingTarget = "x86_64-w64-windows-gnu";
constexpr std::string_view kStagingHelperMember = "kelvo/ostrelin-update-helper.exe";
constexpr std::string_view kStagingToolMember = "kelvo/ostrelin-kelvo.exe";
constexpr std::string_view kStagingFallbackFrontEnd = "OstrelinKelvo.exe";

// Paths go into the proposal as lossy text: characters that have no UTF-8 form are replaced, so
// the JSON stays valid, but such a path cannot be turned back into the original.
std::string staging_text(const fs::path& p) {
  return kelvo_prepare::path_rules::lossy(kelvo_prepare::path_rules::host_style(), os::path_to_utf8(p));
}

// A missing text is written as null rather than left out, so the proposal has the same members for
// every update.
JsonValue staging_optional(const std::optional<std::string>& text) {
  return text ? JsonValue(*text) : JsonValue(nullptr);
}

// Names the operation only when the error has none yet, so one set deeper down is kept.
KelvoError staging_with_update(KelvoError e) {
  if (!e.operation) e.operation = ErrorOperation::Update;
  return e;
}

// Used where the staged package itself fails as a catalog, so that the failure reads as one of
// package verification, not of the update in general.
KelvoError staging_with_verify(KelvoError e) {
  if (!e.operation) e.operation = ErrorOperation::PackageVerify;
  return e;
}

// A clock set before 1970 gives a negative count; it becomes 0 instead of wrapping to a huge
// unsigned number.
std::uint64_t staging_now_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// An added file has null for both old members and a removed file null for both new ones. The swap
// tells additions, removals and replacements apart by which digest is absent, so a missing record
// must not be written as an empty text.
JsonValue change_record(const inventory::Change& change) {
  JsonObject o;
  o.append_new(std::string(change_key::kPath), JsonValue(change.path));
  o.append_new(std::string(change_key::kAction), JsonValue(std::string(inventory::code(change.action))));
  o.append_new(std::string(change_key::kOldSha256),
               change.old_record ? JsonValue(change.old_record->sha256) : JsonValue(nullptr));
  o.append_new(std::string(change_key::kOldBytes),
               change.old_record ? JsonValue(change.old_record->bytes) : JsonValue(nullptr));
  o.append_new(std::string(change_key::kNewSha256),
               change.new_record ? JsonValue(change.new_record->sha256) : JsonValue(nullptr));
  o.append_new(std::string(change_key::kNewBytes),
               change.new_record ? JsonValue(change.new_record->bytes) : JsonValue(nullptr));
  return JsonValue(std::move(o));
}

// Copies one member into the staged package, reading at most one byte more than its record so
// that a longer member shows as a mismatch without being read to its end.
Status stage_member(Members& members, const inventory::FileRecord& record, const fs::path& package,
                    const kelvo_base::CancelToken& cancel) {
  // Checked before the folder or file is made, so a cancelled update stops between members as well
  // as inside a long copy.
  KELVO_TRY(cancel.check());
  const fs::path destination = KELVO_TRY(kelvo_catalog::paths::join_posix(package, record.path));
  const fs::path parent = destination.parent_path();
  if (auto made = os::create_directories(parent); !made)
    return fail(KelvoError::io("Cannot create " + os::path_to_utf8(parent), std::move(made).error()));
  auto file = os::File::create_truncate(destination);
  if (!file) return fail(kelvo_base::fsutil::file_error("Cannot write", destination, file.error()));
  kelvo_base::hashing::Identity copied;
  // The digest is taken from the same bytes that are written, in a single pass, so the member need
  // not be read a second time to be checked.
  KELVO_TRY(members.with_reader(record.path, [&](kelvo_base::hashing::ByteReader& reader) -> Status {
    kelvo_base::hashing::FileWriter writer(*file);
    // For a record of 100 bytes the limit is 101: a longer member stops there with a copied size
    // of 101, which differs from 100. The no-limit value is passed on as it is, since adding one
    // would turn it into something else.
    const std::uint64_t limit =
        record.bytes == kelvo_base::hashing::kNoLimit ? record.bytes : record.bytes + 1;
    copied = KELVO_TRY(kelvo_base::hashing::copy_hashing(reader, &writer, limit, cancel));
    return {};
  }));
  if (auto flushed = file->flush(); !flushed)
    return fail(KelvoError::io("Cannot write " + os::path_to_utf8(destination), std::move(flushed).error()));
  // The size catches a short or over-long member and the digest one of the right length with other
  // content. The rejected file is left in place here; stage removes it together with the whole
  // folder.
  if (copied.size != record.bytes || kelvo_base::hashing::hex(copied.digest) != record.sha256)
    return fail(inventory::package_error(record.path + " does not match the package's manifest (damaged download?)"));
  return {};
}

}  // namespace

// Version "2.1 béta" with process id 40 gives ".update-2.1-b-ta-40". Separators become "-" too, so
// whatever the manifest says, the name stays a single folder directly below the activation root.
std::string staging_folder_name(const std::optional<std::string>& version, std::uint32_t pid) {
  std::string text = version ? *version : std::string("unknown");
  // The first 40 characters, not bytes: a multi-byte character counts once.
  std::string kept;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size() && characters < 40; ++characters) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte tells how many bytes the character takes: "é" starts with 0xC3, so it counts
    // as two bytes and yields one "-". A stray continuation byte counts as a character of its own.
    std::size_t length = 1;
    if (c >= 0xF0) length = 4;
    else if (c >= 0xE0) length = 3;
    else if (c >= 0xC0) length = 2;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
    kept += keep ? static_cast<char>(c) : '-';
    // The step is cut to the bytes that remain, so a text that ends inside a character finishes
    // exactly at its size: with a length of 3 and one byte left, i moves by 1.
    i += std::min(length, text.size() - i);
  }
  return std::string(kStagingPrefix) + kept + "-" + std::to_string(pid);
}

// The process id separates processes that stage at the same instant, and the time separates runs
// that get the same process id.
std::string update_id(std::uint32_t pid, std::uint64_t unix_nanoseconds) {
  return kelvo_base::hashing::sha256_hex(std::to_string(pid) + "-" + std::to_string(unix_nanoseconds))
      .substr(0, kUpdateIdLength);
}

// The programs are named by their place in the activation root, not in the staging folder, because
// they run after the swap, when the new release stands there.
Commands Commands::for_plan(const Plan& plan) {
  const fs::path tool = kelvo_catalog::paths::join_posix(plan.activation_root, kStagingToolMember)
                            .value_or(plan.activation_root / "kelvo" / "ostrelin-kelvo.exe");
  std::vector<std::string> common = {"--package-root", os::path_to_utf8(plan.activation_root)};
  // The data root is passed only when the request named one, and then in the form the plan
  // resolved.
  if (plan.request.data_root) {
    common.push_back("--data-root");
    common.push_back(os::path_to_utf8(plan.data_root));
  }
  Commands c;
  // The rebind is a separate process that knows nothing of this request, so the choices on HUD
  // layout and downgrade must travel as arguments. The validation gets the same roots but neither
  // of these options.
  c.rebind.program = tool;
  c.rebind.arguments = {"refresh"};
  c.rebind.arguments.insert(c.rebind.arguments.end(), common.begin(), common.end());
  if (plan.request.standard_hud_layout) c.rebind.arguments.push_back("--standard-hud-layout");
  if (plan.request.allow_downgrade) c.rebind.arguments.push_back("--allow-downgrade");
  c.validate.program = tool;
  c.validate.arguments = {"status"};
  c.validate.arguments.insert(c.validate.arguments.end(), common.begin(), common.end());
  // Without a wish to relaunch the member stays empty and the proposal says null. Otherwise the
  // front end is handed the path of the result file, which lies in the update directory and not in
  // the staging folder.
  if (plan.request.relaunch) {
    auto row = layout::for_target(kStagingTarget);
    const std::string_view front_end = row ? row->front_end : kStagingFallbackFrontEnd;
    Program relaunch;
    relaunch.program = kelvo_catalog::paths::join_posix(plan.activation_root, front_end)
                           .value_or(plan.activation_root / os::path_from_utf8(front_end));
    relaunch.arguments = {"--update-result", os::path_to_utf8(update_journal::result_path(plan.activation_root))};
    c.relaunch = std::move(relaunch);
  }
  return c;
}

Result<Staged> stage(Plan& plan, const Commands& commands, const kelvo_base::CancelToken& cancel) {
  const fs::path folder =
      plan.activation_root / os::path_from_utf8(staging_folder_name(plan.new_manifest.version(), os::current_pid()));
  // Returns before the cleanup below can apply: a folder that already stood there was not made by
  // this call and must not be removed by it.
  if (auto made = os::create_directory_new(folder); !made)
    return fail(staging_with_update(KelvoError::io("Cannot create " + os::path_to_utf8(folder), std::move(made).error())));
  auto staged = stage_into(plan, commands, folder, cancel);
  // A failed removal is ignored, so that the caller sees why the staging failed and not why the
  // cleanup did.
  if (!staged) (void)os::remove_tree(folder);
  return staged;
}

Result<Staged> stage_into(Plan& plan, const Commands& commands, const fs::path& folder,
                          const kelvo_base::CancelToken& cancel) {
  const fs::path package = folder / os::path_from_utf8(kStagedPackageFolder);
  // The first member that fails ends the staging; members staged before it stay until the caller
  // clears the folder.
  for (const inventory::FileRecord& record : plan.new_manifest.files)
    KELVO_TRY(stage_member(plan.members, record, package, cancel));

  const fs::path manifest_path = KELVO_TRY(kelvo_catalog::paths::join_posix(package, plan.new_manifest.relative_path));
  // The manifest is written from its raw bytes, not from the parsed form, so the staged file has
  // the same digest that the proposal records as the new manifest's.
  KELVO_TRY(kelvo_base::fsutil::atomic_write_bytes(manifest_path, plan.new_manifest.raw_bytes));
  if (plan.signature) {
    const fs::path signature_path = KELVO_TRY(
        kelvo_catalog::paths::join_posix(package, inventory::signature_relative(plan.new_manifest.relative_path)));
    KELVO_TRY(kelvo_base::fsutil::atomic_write_bytes(signature_path, *plan.signature));
  }

  // The staged package must still serve the installed game revision on this target.
  auto catalog = kelvo_catalog::precompiled::load_catalog(package);
  // The catalog is read from the staged copy, not from the installation, so the test covers the
  // files that will be swapped in.
  if (!catalog) return fail(staging_with_verify(std::move(catalog).error()));
  // Without a recipe there is no game revision to test, and a catalog that loads is enough.
  if (plan.recipe) {
    const fs::path recipes = kelvo_catalog::recipes::default_recipes(package, package);
    const JsonObject recipe = KELVO_TRY(kelvo_catalog::recipes::load_recipe(recipes, *plan.recipe));
    const auto row = KELVO_TRY(kelvo_catalog::platform::for_target(kStagingTarget));
    // Only the success of the selection matters; the selected title itself is not used.
    auto selected = kelvo_catalog::precompiled::select_title(package, recipe, &*catalog, row, cancel);
    if (!selected) return fail(staging_with_verify(std::move(selected).error()));
  }

  // The release's programs keep their place only by name: an archive carries no file mode, so
  // where the file system has one they are made executable, or the new tool could not be run
  // to rebind the game and the front end could not be started again.
  {
    const auto row = KELVO_TRY(kelvo_catalog::platform::for_target(kStagingTarget));
    for (const std::string_view program :
         {kStagingToolMember, kStagingHelperMember, row.runtime, row.front_end, row.game_executable}) {
      // A platform may have no program for a role, and a release need not list each one, so both
      // cases are skipped. The helper is still required, because the copy below fails without it.
      if (program.empty() || plan.new_manifest.file(program) == nullptr) continue;
      const fs::path staged = KELVO_TRY(kelvo_catalog::paths::join_posix(package, program));
      if (auto runnable = os::set_executable(staged); !runnable)
        return fail(KelvoError::io("Cannot stage " + std::string(program), std::move(runnable).error()));
    }
  }

  // The copy is what runs: it must be executable where the file system says so.
  const fs::path staged_helper = KELVO_TRY(kelvo_catalog::paths::join_posix(package, kStagingHelperMember));
  // The copy lies beside the package folder, not in it. The swap renames changed members out of
  // the package, the helper possibly among them, while this copy keeps its path from start to end.
  const fs::path helper_copy = folder / os::path_from_utf8(kStagedHelperName);
  if (auto copied = transaction::copy_synced(staged_helper, helper_copy, ".update-"); !copied) {
    KelvoError e = std::move(copied).error();
    e.message = "Cannot copy the update helper: " + e.message;
    return fail(std::move(e));
  }
  // Set separately from the staged helper above, since the copy is a new file of its own.
  if (auto runnable = os::set_executable(helper_copy); !runnable)
    return fail(KelvoError::io("Cannot copy the update helper", std::move(runnable).error()));

  JsonArray modified;
  for (const std::string& path : plan.changes.locally_modified) modified.emplace_back(path);
  JsonArray changes;
  // The plan's order is kept, and the swap works through its changes in the order they are listed.
  for (const inventory::Change& change : plan.changes.changes) changes.push_back(change_record(change));

  namespace key = proposal_key;
  JsonObject p;
  p.append_new(std::string(key::kFormat), JsonValue(std::string(kProposalFormat)));
  // The id is made only now, after all checks, so a failed staging never uses one up.
  p.append_new(std::string(key::kId), JsonValue(update_id(os::current_pid(), staging_now_ns())));
  p.append_new(std::string(key::kActivation), JsonValue(staging_text(plan.activation_root)));
  p.append_new(std::string(key::kDataRoot), JsonValue(staging_text(plan.data_root)));
  p.append_new(std::string(key::kStaging), JsonValue(staging_text(folder)));
  p.append_new(std::string(key::kPreviousVersion), staging_optional(plan.installed_manifest.version()));
  p.append_new(std::string(key::kVersion), staging_optional(plan.new_manifest.version()));
  // Both digests cover the raw manifest bytes and so pin the exact pair of packages this plan was
  // made for, which version texts alone would not.
  p.append_new(std::string(key::kOldManifestSha256), JsonValue(kelvo_base::hashing::sha256_hex(plan.installed_manifest.raw_bytes)));
  p.append_new(std::string(key::kNewManifestSha256), JsonValue(kelvo_base::hashing::sha256_hex(plan.new_manifest.raw_bytes)));
  p.append_new(std::string(key::kAuthenticity), JsonValue(plan.authenticity.to_value()));
  p.append_new(std::string(key::kInstalledState), JsonValue(plan.installed_state));
  p.append_new(std::string(key::kInstalledReason), staging_optional(plan.installed_reason));
  p.append_new(std::string(key::kRecipe), staging_optional(plan.recipe));
  p.append_new(std::string(key::kHudLayout),
               JsonValue(std::string(plan.request.standard_hud_layout ? kHudLayoutStandard : kHudLayoutKeep)));
  p.append_new(std::string(key::kAllowDowngrade), JsonValue(plan.request.allow_downgrade));
  p.append_new(std::string(key::kLocallyModified), JsonValue(std::move(modified)));
  p.append_new(std::string(key::kChanges), JsonValue(std::move(changes)));
  p.append_new(std::string(key::kRebind), commands.rebind.to_value());
  p.append_new(std::string(key::kValidate), commands.validate.to_value());
  p.append_new(std::string(key::kRelaunch), commands.relaunch ? commands.relaunch->to_value() : JsonValue(nullptr));
  // The proposal is handed back in memory; nothing has written it into the folder yet.
  return Staged{folder, std::move(p)};
}

}  // namespace kelvo_core::update
