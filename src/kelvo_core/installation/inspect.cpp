#include "kelvo_core/installation/inspect.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include "kelvo_assets/mm3d_ui.hpp"
#include "kelvo_base/cancel.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/outside_path.hpp"
#include "kelvo_catalog/paths.hpp"
#include "kelvo_catalog/platform.hpp"
#include "kelvo_catalog/platform_select.hpp"
#include "kelvo_catalog/precompiled.hpp"
#include "kelvo_catalog/recipes.hpp"
#include "kelvo_core/data/pending.hpp"
#include "kelvo_core/install/own_folders.hpp"
#include "kelvo_core/install/records.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/installation/lock.hpp"
#include "kelvo_core/installation/own_rights.hpp"
#include "kelvo_core/installation/session.hpp"
#include "kelvo_core/installation/update_gate.hpp"
#include "kelvo_mods/romfs_mods.hpp"
#include "kelvo_native/installed_runtime.hpp"
#include "kelvo_prepare/content.hpp"
#include "kelvo_prepare/hash_cache.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_core::state {

namespace fs = std::filesystem;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
namespace platform = kelvo_catalog::platform;
namespace paths = kelvo_prepare::paths;

namespace {

constexpr std::string_view kInspectedAndroidTarget = "aarch64-linux-android";

// The text of a member; empty when it is missing or no text.
std::string text(const JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  const std::string* s = v ? v->as_string() : nullptr;
  return s ? *s : std::string();
}

const JsonObject* object_member(const JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  return v ? v->as_object() : nullptr;
}

// Whether metadata of the path can be read (a link counts, whatever it points to).
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) || fs::exists(fs::status(p, ec));
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

InstallationState repair(std::string details, RepairReason reason, std::string file = {}) {
  return RepairNeeded{std::move(details), reason, std::move(file)};
}

InstallationState incompatible(std::string details, IncompatibleReason reason) {
  return Incompatible{std::move(details), reason};
}

// A title library name from the Android title file: one plain file name, since the library
// must lie in the application's library folder itself. Anything else (a separator, "..", a
// drive or a root, a NUL) could point the check at a file elsewhere and is taken as no library.
bool plain_library_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// Whether a folder of the installation's own is one: a folder itself, not a link to one (or a
// junction), a file or another node at its name. An absent one is asked about by the caller.
bool own_folder(const fs::path& p) {
  auto attributes = kelvo_base::os::attributes_nofollow(p);
  return attributes && attributes->is_directory && !attributes->is_link;
}

// Whether a kept input below the data root's "sources" folder is reached through anything but
// folders of the installation's own: a link, a file or anything else at "sources" or at a kept
// copy's name, which the next install given the image removes as itself. The path is taken as
// written (lexically), not with its links resolved; one elsewhere is not asked about here.
bool kept_through_foreign_name(const fs::path& data_root, const fs::path& written) {
  const fs::path inside = written.lexically_normal().lexically_relative(data_root);
  if (inside.empty() || *inside.begin() != "sources") return false;
  fs::path at = data_root;
  fs::path last;
  for (const fs::path& part : inside) {
    if (!last.empty()) {
      at /= last;
      if (!own_folder(at)) return true;
    }
    last = part;
  }
  return false;
}

struct Context {
  fs::path package_root;
  fs::path data_root;
  fs::path data_root_name;  // the data root as given, its own name not followed
  fs::path activation_root;
  platform::ReleasePlatform platform;
  const install::AndroidTarget* android = nullptr;
  bool verify_sources = false;
  JsonObject catalog;

  static Result<Context> make(const repair::RepairRequest& request) {
    Context c;
    c.package_root = KELVO_TRY(paths::resolve(paths::expanduser(request.package_root)));
    c.verify_sources = request.hud_layout == publish::HudLayout::Standard;
    if (request.android) {
      c.android = &*request.android;
      KELVO_TRY(kelvo_catalog::precompiled::set_native_library_directory(c.android->native_library_dir));
      const fs::path given = request.data_root ? paths::expanduser(*request.data_root) : c.android->data_root();
      c.data_root = KELVO_TRY(paths::resolve(given));
      c.data_root_name = KELVO_TRY(paths::resolve_keeping_name(given));
      c.activation_root = KELVO_TRY(paths::resolve(c.android->profile_root));
      c.platform = KELVO_TRY(platform::for_target(kInspectedAndroidTarget));
      return c;
    }
    auto host = KELVO_TRY(layout::for_package(c.package_root, kelvo_base::os::EnvLookup::process(), layout::current_host()));
    const fs::path given = request.data_root ? paths::expanduser(*request.data_root) : host.data();
    c.data_root = KELVO_TRY(paths::resolve(given));
    c.data_root_name = KELVO_TRY(paths::resolve_keeping_name(given));
    c.activation_root = host.activation_root;
    c.platform = platform::host_row();
    return c;
  }

  // The package's runtime; an Android installation's lies in the native library folder.
  Result<fs::path> runtime() const {
    if (android) return kelvo_catalog::precompiled::artifact_path(package_root, platform.runtime);
    return platform::installed_runtime_path(package_root, platform);
  }

  const JsonObject* catalog_title(std::string_view target, std::string_view recipe) const {
    const JsonValue* titles = catalog.find("titles");
    const kelvo_base::JsonArray* list = titles ? titles->as_array() : nullptr;
    if (!list) return nullptr;
    for (const JsonValue& v : *list) {
      const JsonObject* o = v.as_object();
      if (o && text(*o, "recipe") == recipe && text(*o, "target") == target) return o;
    }
    return nullptr;
  }

  std::optional<InstallationState> unreadable_config() const {
    const std::string_view runtime_config = android ? "Ostrelin.android.json" : "Ostrelin.json";
    for (std::string_view name : {runtime_config, std::string_view("topscreen_ui.json"),
                                  std::string_view("game_language.json"), std::string_view("romfs_mods.json")}) {
      const fs::path file = data_root / "config" / fs::path(name);
      if (!present(file)) continue;
      // The RomFS mod settings are checked whole, as the repair and the install read them: a
      // document they refuse is named here, not "ready" while every repair fails on it.
      if (name == "romfs_mods.json") {
        if (auto usable = kelvo_mods::romfs_mods::settings_readable(data_root); !usable)
          return repair(usable.error().message, RepairReason::ConfigUnreadable, "config/" + std::string(name));
        continue;
      }
      auto loaded = kelvo_base::fsutil::load_json_object(file);
      if (!loaded) return repair(loaded.error().message, RepairReason::ConfigUnreadable, "config/" + std::string(name));
    }
    return std::nullopt;
  }

  // The folder of the prepared games is the installation's own: a link there (to a folder
  // elsewhere, or one whose end is missing), a file or another node is removed as itself by
  // the next repair, which then rebuilds the prepared game from the game data kept from the
  // user's ROM.
  std::optional<InstallationState> foreign_titles_folder() const {
    const fs::path titles = data_root / "titles";
    if (!present(titles) || own_folder(titles)) return std::nullopt;
    return repair("The prepared game's folder is not a folder of the installation's own: " +
                      kelvo_base::os::path_to_utf8(titles),
                  RepairReason::ReceiptMismatch);
  }

  std::optional<std::string> missing_sources(const kelvo_prepare::content::PreparedContent& content) const {
    const JsonObject* inputs = object_member(content.index, "inputs");
    if (!inputs) return std::nullopt;
    // An input of the right size that was written since the install hashed it (the hash cache
    // the install left holds another size, time or digest for it) is hashed again even without
    // the verify-sources switch; one the cache knows nothing of is taken on its size.
    const kelvo_prepare::hash_cache::HashCache cache(data_root / "titles" / ".hash-cache.json", true);
    bool rewritten = false;
    for (std::string_view kind : {"code", "exheader", "romfs"}) {
      const std::string finding = "The " + std::string(kind) + " data kept from your ROM is missing or changed";
      const JsonObject* entry = object_member(*inputs, kind);
      if (!entry) return finding;
      auto stored = kelvo_base::outside_path::to_path("path", text(*entry, "path"));
      if (!stored) return finding;
      // A copy reached through a link or another node at the kept data's folder or its own
      // name is none the installation keeps: the install given the image removes what stands
      // there and publishes the copy at its name.
      if (kept_through_foreign_name(data_root, stored->is_absolute() ? *stored : content.directory / *stored))
        return finding;
      auto file = paths::resolve_reference(*stored, content.directory);
      if (!file) return finding;
      auto attributes = kelvo_base::os::attributes_nofollow(*file);
      if (!attributes || attributes->is_directory || attributes->is_link || !is_file(*file)) return finding;
      const JsonValue* bytes = entry->find("bytes");
      auto expected = bytes ? bytes->as_u64() : std::nullopt;
      std::error_code ec;
      const auto size = fs::file_size(*file, ec);
      if (!expected || ec || size != *expected) return finding;
      if (cache.recorded_as(*file, text(*entry, "sha256")) == false) rewritten = true;
    }
    if (verify_sources || rewritten) {
      static constexpr std::array<std::string_view, 3> kAll = {"code", "exheader", "romfs"};
      auto rehashed = kelvo_prepare::content::load_prepared_content(content.directory, kAll, kelvo_base::CancelToken());
      if (!rehashed) return rehashed.error().message;
    }
    return std::nullopt;
  }

  // The title module the private module cache holds for the active title, checked as its
  // packaging checks a stored entry: the entry itself (a link is never followed), a regular
  // file of the recorded size and digest, opened without waiting on whatever stands there. A
  // damaged entry is one the repair removes and packages again. A title whose module is a
  // library of the package (no container) has no entry.
  std::optional<std::string> damaged_module_entry(const kelvo_prepare::content::PreparedContent& content) const {
    const JsonObject* module = object_member(content.state, "module");
    const JsonValue* container = module ? module->find("container") : nullptr;
    if (!container || container->is_null()) return std::nullopt;
    const std::string finding = "The title module kept in the private module cache is damaged";
    const std::string* name = container->as_string();
    // Only a file directly in the title's "modules" folder is an entry of the cache.
    if (!name || !name->starts_with("modules/")) return finding;
    const std::string file_name = name->substr(8);
    if (!plain_library_name(file_name)) return finding;
    const fs::path entry = content.directory / "modules" / kelvo_base::os::path_from_utf8(file_name);
    const JsonValue* bytes = module->find("bytes");
    const std::optional<std::uint64_t> recorded = bytes ? bytes->as_u64() : std::nullopt;
    if (!recorded) return finding;
    const std::uint64_t expected = *recorded;
    auto own = kelvo_base::os::attributes_nofollow(entry);
    auto status = kelvo_base::os::status_follow(entry);
    if (!own || own->is_link || !status || status->type != kelvo_base::os::FileType::Regular || status->size != expected)
      return finding;
    auto file = kelvo_base::os::File::open_read_regular(entry);
    if (!file) return finding;
    auto identity = kelvo_base::hashing::sha256_open_file(*file, kelvo_base::CancelToken());
    if (!identity || identity->size != expected || kelvo_base::hashing::hex(identity->digest) != text(*module, "sha256"))
      return finding;
    return std::nullopt;
  }

  // The single-screen pack's files that the runtime reads beside its texture overrides: the
  // font pack a file of its own, the animations a file with the digest the receipt recorded
  // (found through a link, as the receipt's path leads). A missing one, or a FIFO, device or
  // folder at its name, is what the next repair writes again.
  std::optional<InstallationState> damaged_pack(const JsonObject& receipt, const fs::path& title_folder) const {
    const auto own_file = [](const fs::path& p) {
      auto attributes = kelvo_base::os::attributes_nofollow(p);
      return attributes && !attributes->is_link && !attributes->is_directory && is_file(p);
    };
    const auto stored = [&](const JsonObject* entry) -> std::optional<fs::path> {
      if (!entry) return std::nullopt;
      auto file = paths::resolve_reference(kelvo_base::os::path_from_utf8(text(*entry, "path")), title_folder);
      if (!file) return std::nullopt;
      return *file;
    };
    const auto textures = stored(object_member(receipt, "topscreen_textures"));
    if (!textures) return std::nullopt;
    const JsonObject* animations_entry = object_member(receipt, "topscreen_link_animations");
    if (const auto animations = stored(animations_entry)) {
      bool intact = own_file(*animations);
      if (intact) {
        auto digest = file_sha256(*animations);
        intact = digest && *digest == text(*animations_entry, "sha256");
      }
      if (!intact)
        return repair("Installed TopScreen Link animations changed or are missing; run Kelvo again",
                      RepairReason::ReceiptMismatch);
    }
    if (!own_file(textures->parent_path() / "font_coverage.zip"))
      return repair("Installed TopScreen font pack changed or is missing; run Kelvo again",
                    RepairReason::ReceiptMismatch);
    return std::nullopt;
  }

  // The package's game module, which the runtime loads with every title: checked as the
  // title selection of an install checks it (a regular file of the catalogue's size and digest,
  // never reached through a link). A damaged or missing one fails every install, so status
  // names it rather than "ready"; only a clean package mends it.
  std::optional<std::string> damaged_game_module() const {
    if (platform.game_module.empty()) return std::nullopt;
    const JsonValue* record = catalog.find("native_module");
    if (!record) return "The package's catalog names no game module";
    auto checked = kelvo_catalog::precompiled::checked_file(package_root, *record, kelvo_base::CancelToken());
    if (checked) return std::nullopt;
    return "The package's game module is missing or damaged (" + checked.error().message + ")";
  }

  // Something other than a regular file at the package's runtime program (a FIFO, a device or
  // a link to one) is the package's damage, which no repair mends: the repair would refuse it.
  std::optional<std::string> runtime_not_a_file(const fs::path& runtime_file) const {
    auto found = kelvo_base::os::status_follow(runtime_file);
    if (!found || found->type == kelvo_base::os::FileType::Regular) return std::nullopt;
    return "The package's game runtime " + kelvo_base::os::path_to_utf8(runtime_file) +
           " is not a regular file: the package is damaged. Unpack a clean copy of the package";
  }

  // The activation moves the package's runtime to the playable name, where the game is started
  // from; only that file as itself (no link, no other node) is the runtime in place. While the
  // package still holds the runtime it brought, with the bytes the activation placed, the repair
  // places it again; once the runtime was moved away nothing the tool keeps can bring it back,
  // and only the package extracted again does. A runtime the package brings with other bytes is
  // an update, which the update's own check reports.
  Result<std::optional<InstallationState>> runtime_out_of_place(const fs::path& runtime_file,
                                                                const JsonObject& receipt) const {
    const auto placement = layout::runtime_placement(package_root, layout::host_release());
    // Another file is the runtime only in an older Windows layout, which is left as it is.
    if (!placement || (runtime_file != placement->source && runtime_file != placement->target))
      return std::optional<InstallationState>();
    const auto placed = kelvo_base::os::attributes_nofollow(placement->target);
    if (placed && !placed->is_link && !placed->is_directory && is_file(placement->target))
      return std::optional<InstallationState>();
    const std::string shown = kelvo_base::os::path_to_utf8(placement->target);
    if (is_file(placement->source)) {
      if (KELVO_TRY(file_sha256(placement->source)) != text(receipt, "runtime_sha256"))
        return std::optional<InstallationState>();
      return std::optional<InstallationState>(
          repair("The game runtime is not in place at " + shown + ": the repair places it again from the package",
                 RepairReason::RuntimeMissing));
    }
    if (!placed || (placed->is_link && !kelvo_base::os::status_follow(placement->target)))
      return std::optional<InstallationState>(
          incompatible("The package's game runtime " + shown + " is missing. Unpack a clean copy of the package",
                       IncompatibleReason::MissingRuntime));
    return std::optional<InstallationState>(
        incompatible("The package's game runtime " + shown +
                         " is not a regular file: the package is damaged. Unpack a clean copy of the package",
                     IncompatibleReason::PackageIntegrity));
  }

  // The tool's own folder names. A folder that cannot be read is named with its remedy, access
  // to it, for every installation (nothing can be installed into it either). Anything else
  // standing at such a name is named only once a title is active: the repair removes it, and
  // without an active title the install, which status then asks for, removes it too.
  // Anything at the kept game data's folder is left to the check of the kept data, which asks
  // for the image again: what stood there took the kept data's place.
  Result<std::optional<InstallationState>> own_folder_finding(bool active_title) const {
    const fs::path kept_data = data_root / "sources";
    const install::OwnFolderRoots roots{data_root, activation_root, package_root, android == nullptr};
    // A folder handed over through a link whose drive is not connected: named with the drive,
    // never as damage the repair would remove.
    if (auto away = install::drive_away(roots, data_root_name)) return kelvo_base::fail(std::move(*away));
    if (install::data_root_name_taken(data_root_name))
      return kelvo_base::fail(install::data_root_taken_error(data_root_name));
    for (const install::OwnFolderFinding& finding : install::own_folder_findings(roots)) {
      const std::string shown = kelvo_base::os::path_to_utf8(finding.path);
      if (finding.state == install::OwnFolderState::Unreadable) {
        KelvoError error = KelvoError::io("Cannot read the folder " + shown, *finding.error);
        error.paths.push_back(finding.path);
        return kelvo_base::fail(std::move(error));
      }
      if (!active_title || finding.path == kept_data) continue;
      return std::optional<InstallationState>(
          repair(shown + " is not a folder: the repair removes what stands there and makes the folder anew",
                 RepairReason::ReceiptMismatch));
    }
    return std::nullopt;
  }

  // The emulator's title id from the environment names the runtime's texture folders and the
  // inventory's: one that is not a title id ("..", a path) would lead them out of the folders
  // they belong in, so the installation is not played, backed up or restored through it.
  static kelvo_base::Status environment_title_id() {
    const auto title = kelvo_base::os::environment_variable("DIR3O_AZAHAR_TITLE_ID");
    if (!title || title->empty() || kelvo_native::installed_runtime::title_id_form(*title)) return {};
    return kelvo_base::fail(KelvoError::make(ErrorKind::InvalidSettings,
                                             "The environment variable DIR3O_AZAHAR_TITLE_ID is not a title id of "
                                             "16 hexadecimal digits")
                                .with_subject(kelvo_base::Subject::Settings));
  }

  std::optional<std::string> language() const {
    auto loaded = kelvo_base::fsutil::load_json_object(data_root / "config" / "game_language.json");
    if (!loaded) return std::nullopt;
    const JsonValue* selected = loaded->find("selected");
    if (!selected || !selected->as_string()) return std::nullopt;
    return *selected->as_string();
  }

  // The runtime check of an Android installation: the title file, the title library in the
  // native library folder and the launch profile against the receipt. Passes with whether
  // the package changed since the activation.
  Result<std::variant<bool, InstallationState>> android_runtime(const JsonObject& entry, const std::string& digest,
                                                                const JsonObject& receipt) const {
    auto title = kelvo_base::fsutil::load_json_object(android->title_file());
    if (!title)
      return InstallationState(
          repair(title.error().message, RepairReason::ConfigUnreadable, "Ostrelin.android.title.json"));
    const JsonObject* plugin = object_member(entry, "plugin");
    const std::string plugin_sha = plugin ? text(*plugin, "sha256") : std::string();
    const std::string library_name = text(*title, "plugin_library");
    const fs::path library = android->native_library_dir / kelvo_base::os::path_from_utf8(library_name);
    bool library_matches = false;
    if (plain_library_name(library_name) && is_file(library))
      library_matches = KELVO_TRY(file_sha256(library)) == plugin_sha;
    if (!library_matches)
      return InstallationState(incompatible("The installed title library does not match the package catalog",
                                            IncompatibleReason::PackageIntegrity));
    const bool changed = !(text(receipt, "runtime_sha256") == digest && plugin_sha == text(receipt, "plugin_sha256"));
    if (!changed && text(*title, "plugin_sha256") != text(receipt, "plugin_sha256"))
      return InstallationState(repair("The Android title file names another title library than the receipt",
                                      RepairReason::ReceiptMismatch));
    const fs::path launch = android->launch_profile();
    bool launch_matches = is_file(launch);
    const std::string recorded = text(receipt, "launch_profile_sha256");
    if (launch_matches && !recorded.empty()) launch_matches = KELVO_TRY(file_sha256(launch)) == recorded;
    if (!launch_matches)
      return InstallationState(
          repair("The launch profile changed after activation or is missing", RepairReason::ReceiptMismatch));
    return changed;
  }

  Result<InstallationState> inspect(const RuntimeValidator& validate) {
    // 1. The package catalogue.
    auto loaded = kelvo_catalog::precompiled::load_catalog(package_root);
    Result<platform::ReleasePlatform> row =
        loaded ? platform::catalog_platform(*loaded) : Result<platform::ReleasePlatform>(kelvo_base::fail(loaded.error()));
    if (!row) {
      const KelvoError& e = row.error();
      std::string raw;
      if (auto file = kelvo_base::fsutil::load_json_object(package_root / "recipes" / "precompiled-titles.json"))
        raw = text(*file, "target");
      if (e.kind == ErrorKind::IncompatibleTarget && other_windows_target(raw, platform.target))
        return incompatible("This package targets " + raw + ", not " + std::string(platform.target),
                            IncompatibleReason::TargetMismatch);
      return incompatible(e.message, IncompatibleReason::MissingCatalogue);
    }
    catalog = std::move(*loaded);
    // 2. Supported revisions.
    if (!is_file(kelvo_catalog::recipes::default_recipes(package_root, package_root)))
      return incompatible("The package has no supported game revisions (recipes/dir3o.json)",
                          IncompatibleReason::MissingCatalogue);
    // 3. Target.
    if (!(*row == platform))
      return incompatible("This package targets " + std::string(row->target) + ", not " + std::string(platform.target),
                          IncompatibleReason::TargetMismatch);
    // 4. Running or interrupted work.
    if (lock::is_held(session::installation_lock_path(activation_root))) return Preparing{};
    if (!update_gate::delegated(activation_root)) {
      if (update_gate::held(activation_root)) return Preparing{};
      if (update_gate::pending(activation_root))
        return repair("An update was interrupted", RepairReason::InterruptedUpdate);
    }
    // An entry of the tool's own that lost its owner's rights fails everything that reads it,
    // the journals below included: the repair gives them back.
    if (auto locked = own_rights::first_without_rights(
            own_rights::Roots{data_root, activation_root, package_root, android == nullptr}))
      return repair(kelvo_base::os::path_to_utf8(*locked) +
                        " has lost your rights to read and write it: the repair gives the tool's own files back "
                        "their owner's rights",
                    RepairReason::ReceiptMismatch);
    if (present(transaction::journal_path(activation_root)))
      return repair("An activation was interrupted", RepairReason::InterruptedActivation);
    if (restore::pending_restore(data_root))
      return repair("A restore of a backup was interrupted", RepairReason::InterruptedRestore);
    // 5. No active title.
    const fs::path runtime_file = KELVO_TRY(runtime());
    const fs::path active = data_root / "active-title.json";
    if (auto finding = KELVO_TRY(own_folder_finding(present(active)))) return std::move(*finding);
    if (!present(active)) {
      if (!is_file(runtime_file)) return incompatible("The package has no game runtime", IncompatibleReason::MissingRuntime);
      if (auto recipe = data_actions::removed_recipe(data_root))
        return NeedsGameInput{*recipe, std::string(kPreparedGameRemoved)};
      return NotInstalled{};
    }
    // 6. The active title.
    auto record = kelvo_base::fsutil::load_json_object(active);
    if (!record) return repair(record.error().message, RepairReason::ConfigUnreadable, "active-title.json");
    if (text(*record, "format") != "ostrelin_active_title_v1")
      return repair("active-title.json has an unsupported format", RepairReason::ConfigUnreadable, "active-title.json");
    const fs::path folder =
        KELVO_TRY(paths::resolve_reference(
            KELVO_TRY(kelvo_base::outside_path::to_path("active-title.json directory", text(*record, "directory"))),
            data_root));
    if (auto foreign = foreign_titles_folder()) return *foreign;
    auto content = kelvo_prepare::content::load_prepared_content(folder, {}, kelvo_base::CancelToken());
    if (!content) return repair(content.error().message, RepairReason::ReceiptMismatch);
    const JsonObject* module = object_member(content->state, "module");
    const JsonValue* module_sha = module ? module->find("sha256") : nullptr;
    const JsonValue* active_sha = record->find("module_sha256");
    const bool same_module = (!module_sha && !active_sha) || (module_sha && active_sha && *module_sha == *active_sha);
    if (!module || text(*module, "status") != "ready" || !same_module)
      return repair("The installed title module is not ready", RepairReason::ReceiptMismatch);
    const std::string recipe = text(*record, "recipe");
    const JsonObject* entry = catalog_title(platform.target, recipe);
    if (!entry)
      return incompatible("The package has no precompiled module for the installed revision " + recipe,
                          IncompatibleReason::MissingTitleModule);
    const JsonObject* plugin = object_member(*entry, "plugin");
    const std::string plugin_path = plugin ? text(*plugin, "path") : std::string();
    auto plugin_file = plugin_path.empty() ? Result<fs::path>(kelvo_base::fail(KelvoError::invalid("")))
                                           : kelvo_catalog::precompiled::artifact_path(package_root, plugin_path);
    if (!plugin_file || !is_file(*plugin_file))
      return incompatible("The package's title module is missing: " + plugin_path, IncompatibleReason::MissingTitleModule);
    if (auto unreadable = unreadable_config()) return *unreadable;
    const JsonObject* receipt = object_member(content->state, "runtime");
    if (!receipt) return repair("The active title has no playable runtime receipt", RepairReason::ReceiptMismatch);
    if (!android)
      if (auto misplaced = KELVO_TRY(runtime_out_of_place(runtime_file, *receipt))) return std::move(*misplaced);
    if (auto damaged = runtime_not_a_file(runtime_file)) return incompatible(*damaged, IncompatibleReason::PackageIntegrity);
    if (!is_file(runtime_file)) return repair("The installed game runtime is missing", RepairReason::RuntimeMissing);
    const std::string digest = KELVO_TRY(file_sha256(runtime_file));
    const JsonObject* catalog_runtime = object_member(catalog, "runtime");
    if (!catalog_runtime || text(*catalog_runtime, "sha256") != digest)
      return incompatible("The package's game runtime does not match its catalog", IncompatibleReason::PackageIntegrity);
    if (auto damaged = damaged_game_module()) return incompatible(*damaged, IncompatibleReason::PackageIntegrity);
    bool changed = false;
    if (android) {
      auto checked = KELVO_TRY(android_runtime(*entry, digest, *receipt));
      if (auto* finding = std::get_if<InstallationState>(&checked)) return std::move(*finding);
      changed = std::get<bool>(checked);
    } else {
      auto candidate = kelvo_catalog::paths::join_posix(package_root, platform.game_executable);
      const fs::path checked = candidate && is_file(*candidate) ? *candidate : runtime_file;
      changed = text(*receipt, "runtime_sha256") != digest;
      JsonObject receipt_copy = *receipt;
      // A runtime replaced by a package update is reported as an update, not as damage.
      if (changed && checked == runtime_file) receipt_copy.insert_or_assign("runtime_sha256", digest);
      if (auto validated = validate(checked, folder, data_root, receipt_copy, true); !validated) {
        if (validated.error().kind == ErrorKind::IncompatibleTarget)
          return incompatible(validated.error().message, IncompatibleReason::TargetMismatch);
        return repair(validated.error().message, RepairReason::ReceiptMismatch);
      }
      KELVO_TRY(environment_title_id());
    }
    if (text(*plugin, "sha256") != text(*receipt, "plugin_sha256")) changed = true;
    auto version = package_version(package_root);
    if (changed)
      return UpdateAvailable{recipe, refresh::installed_package(folder, *receipt), PackageIdentity{digest, version}};
    if (auto damaged = damaged_module_entry(*content)) return repair(*damaged, RepairReason::ReceiptMismatch);
    if (auto finding = missing_sources(*content)) return NeedsGameInput{recipe, *finding};
    if (auto damaged = damaged_pack(*receipt, folder)) return *damaged;
    return Ready{recipe, version, language()};
  }
};

}  // namespace

bool other_windows_target(std::string_view a, std::string_view b) {
  const auto windows = [](std::string_view t) { return t == "x86_64-pc-windows-msvc" || t == "x86_64-w64-windows-gnu"; };
  return a != b && windows(a) && windows(b);
}

RuntimeValidator installed_runtime_validator() {
  return [](const fs::path& runtime, const fs::path& title_folder, const fs::path& data_root, const JsonObject& receipt,
            bool has_topscreen_ui) -> Result<fs::path> {
    return kelvo_native::installed_runtime::validate_installed_runtime_for(
        runtime, title_folder, data_root, receipt, has_topscreen_ui,
        [](const fs::path& layer, const kelvo_base::CancelToken& cancel) {
          return kelvo_assets::mm3d_ui::verify_layer(layer, cancel);
        });
  };
}

InstallationState inspect(const repair::RepairRequest& request) { return inspect(request, installed_runtime_validator()); }

InstallationState inspect(const repair::RepairRequest& request, const RuntimeValidator& validate) {
  auto outcome = [&]() -> Result<InstallationState> {
    auto context = KELVO_TRY(Context::make(request));
    return context.inspect(validate);
  }();
  if (outcome) return std::move(*outcome);
  KelvoError error = std::move(outcome).error();
  if (!error.operation) error.operation = ErrorOperation::Inspect;
  return Failed{standard_explainer().explain(error)};
}

}  // namespace kelvo_core::state
