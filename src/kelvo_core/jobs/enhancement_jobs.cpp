/*
 * Turns requests into worker jobs for the enhancements and for the optional UI texture pack. Both
 * start functions read and check the request on the caller's thread, so a bad request comes back
 * as an error and no worker starts; the checked values are then copied or moved into the job body,
 * which may outlive the request. EnhancementJobBase does the checks common to both. The UI pack
 * jobs share one body, which finds the archive contract for the installed revision, carries out
 * the action and then reads the pack's state again for the answer. The two status jobs run without
 * a log.
 */
#include "kelvo_core/jobs/enhancement_jobs.hpp"

#include <utility>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/outside_path.hpp"
#include "kelvo_catalog/recipes.hpp"
#include "kelvo_core/data/pending.hpp"
#include "kelvo_core/enhancements/enhancements.hpp"
#include "kelvo_core/install/publish.hpp"
#include "kelvo_core/install/repair.hpp"
#include "kelvo_core/install/sources.hpp"
#include "kelvo_core/installation/inventory.hpp"
#include "kelvo_core/jobs/abi.hpp"
#include "kelvo_core/jobs/install_job.hpp"
#include "kelvo_core/jobs/request.hpp"
#include "kelvo_mods/archive.hpp"
#include "kelvo_mods/catalog.hpp"
#include "kelvo_mods/download.hpp"
#include "kelvo_mods/http.hpp"
#include "kelvo_mods/ui_pack.hpp"
#include "kelvo_native/desktop.hpp"

namespace kelvo_core::jobs {

namespace {

namespace fs = std::filesystem;
namespace enh = ::kelvo_core::enhancements;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::fail;
using kelvo_base::KelvoError;
using kelvo_base::Subject;

// The members every enhancement and UI pack job reads.
struct EnhancementJobBase {
  fs::path package_root;
  // Kept as the request's UTF-8 text and turned into a path where it is used; none when the
  // request names no data folder.
  std::optional<std::string> data_root;

  // Stops at the first failing check, so a returned base has passed them all. The data root is
  // checked as text before anything is built from it.
  static Result<EnhancementJobBase> parse(const JsonObject& request) {
    EnhancementJobBase base;
    base.package_root = KELVO_TRY(jobs::package_root(request));
    base.data_root = text_member(request, "data_root");
    if (base.data_root) KELVO_TRY(kelvo_base::outside_path::check("data_root", *base.data_root));
    // Called only for its error: the value is dropped, and the inventory request below names the
    // desktop target in every case.
    KELVO_TRY(android_job(request));
    KELVO_TRY(install::check_package_root(base.package_root, install::PackageUse::Read));
    return base;
  }

  inventory::InventoryRequest inventory_request() const {
    inventory::InventoryRequest r;
    r.package_root = package_root;
    if (data_root) r.data_root = kelvo_base::os::path_from_utf8(*data_root);
    r.target = install::InstallTarget::desktop();
    r.sizes = false;
    return r;
  }
};

// Keeps three answers apart: a missing or null member gives none, true and false give themselves,
// and anything else is an error. A caller can therefore tell {"custom_romfs": false} from a
// request that does not mention custom_romfs.
Result<std::optional<bool>> enh_optional_bool(const JsonObject& request, std::string_view key) {
  const JsonValue* value = request.find(key);
  if (!value || value->is_null()) return std::optional<bool>();
  // Tests whether the value is a boolean, not whether it is true, so false returns here as well.
  if (const auto b = value->as_bool()) return std::optional<bool>(*b);
  return fail(KelvoError::invalid(std::string(key) + " must be a boolean"));
}

// Collects the requested changes without applying any. One malformed member refuses the whole
// request, so a valid member beside it is not carried out alone.
Result<enh::EnhancementChanges> enh_changes(const JsonObject& request) {
  enh::EnhancementChanges changes;
  if (const JsonValue* mod = request.find("mod"); mod && !mod->is_null()) {
    const JsonObject* object = mod->as_object();
    const JsonValue* id = object ? object->find("id") : nullptr;
    const JsonValue* enabled = object ? object->find("enabled") : nullptr;
    // Both members are required: {"id": "x"} without "enabled" is refused, as is an empty id. A
    // mod that is not an object leaves both pointers null and ends here too.
    if (!id || !id->as_string() || id->as_string()->empty() || !enabled || !enabled->is_bool())
      return fail(KelvoError::invalid("mod must be {\"id\": text, \"enabled\": boolean}"));
    changes.mod = std::pair{*id->as_string(), *enabled->as_bool()};
  }
  changes.hd_interface_pack = KELVO_TRY(enh_optional_bool(request, "hd_interface_pack"));
  changes.custom_textures = KELVO_TRY(enh_optional_bool(request, "custom_textures"));
  // Unlike its neighbours this one has no third answer: a missing member, null and false all
  // become false.
  changes.use_managed_texture_folder = KELVO_TRY(enh_optional_bool(request, "use_managed_texture_folder")).value_or(false);
  changes.custom_romfs = KELVO_TRY(enh_optional_bool(request, "custom_romfs"));
  return changes;
}

// Runs on the worker thread. It applies the enhancements through a repair request and then adds
// the resulting status to the answer.
Result<JsonValue> run_apply_enhancements(const EnhancementJobBase& base, publish::HudLayout hud_layout,
                                         const abi::EventSink& sink, const kelvo_base::CancelToken& cancel) {
  repair::RepairRequest request;
  request.package_root = base.package_root;
  if (base.data_root) request.data_root = kelvo_base::os::path_from_utf8(*base.data_root);
  request.hud_layout = hud_layout;
  // The callback passed to apply holds a reference to this object, so it has to live until apply
  // returns.
  StageEvents events(sink);
  const kelvo_native::desktop::DesktopServices services;
  JsonValue answer = KELVO_TRY(enh::apply(
      request, services, [&events](std::string_view stage, std::string_view message) { events.report(stage, message); },
      cancel));
  // The apply is done; a status that cannot be built afterwards does not undo it.
  auto after = enh::status(base.inventory_request(), cancel);
  // Any error from the status, whatever its kind, becomes null under "enhancements", and the job
  // still succeeds with the answer of the apply.
  if (JsonObject* object = answer.as_object())
    object->insert_or_assign("enhancements", after ? std::move(*after) : JsonValue());
  return answer;
}

}  // namespace

namespace enhancements {

// None when the request does not say; start treats that as not confirmed.
Result<std::optional<bool>> flag(const JsonObject& request) { return enh_optional_bool(request, "flat_confirmed"); }

// The common members are parsed before the job name is compared, so an unknown job with a bad
// package root is answered with the package root's error.
Result<abi::Job> start(std::string_view job, const JsonObject& request) {
  const EnhancementJobBase base = KELVO_TRY(EnhancementJobBase::parse(request));
  auto log = job_log(std::string(job), base.data_root, base.package_root, nullptr);
  const auto inventory_request = base.inventory_request();

  if (job == "texture_import") {
    auto source = KELVO_TRY(Source::parse(request.find("source")));
    const bool confirmed = KELVO_TRY(flag(request)).value_or(false);
    // The body owns its copies of the inventory request, path and confirmation, because the
    // request is only borrowed and start returns while the worker may still be running.
    return abi::Job::spawn_logged(
        std::move(log), [inventory_request, path = std::move(source.path), confirmed](
                            const abi::EventSink& sink, const kelvo_base::CancelToken& cancel) -> Result<JsonValue> {
          sink.stage("import", "Checking and copying your texture pack...");
          return enh::import_textures(inventory_request, path, confirmed, cancel);
        });
  }
  if (job == "apply_enhancements") {
    const auto hud_layout = KELVO_TRY(publish::HudLayoutChoice::parse(request.find("hud_layout")));
    return abi::Job::spawn_logged(std::move(log), [base, hud_layout](const abi::EventSink& sink,
                                                                     const kelvo_base::CancelToken& cancel) {
      return run_apply_enhancements(base, hud_layout, sink, cancel);
    });
  }
  if (job == "enhancements_status") {
    // The status only reads: it runs without a log.
    return abi::Job::spawn_logged(std::nullopt, [inventory_request](const abi::EventSink&,
                                                                    const kelvo_base::CancelToken& cancel) {
      return enh::status(inventory_request, cancel);
    });
  }
  if (job == "enhancement_settings") {
    // Parsed before the worker starts, so a malformed setting is returned from start and not as a
    // failed event.
    auto changes = KELVO_TRY(enh_changes(request));
    return abi::Job::spawn_logged(std::move(log), [inventory_request, changes = std::move(changes)](
                                                      const abi::EventSink&, const kelvo_base::CancelToken& cancel) {
      return enh::change_settings(inventory_request, changes, cancel);
    });
  }
  return fail(KelvoError::invalid("Unknown Kelvo job: " + std::string(job)));
}

}  // namespace enhancements

namespace ui_pack {

namespace {

enum class UiPackAction { Status, Download, Import };

// Everything one UI pack job needs, owned by its body. The source is filled in by start for an
// import only.
struct UiPackJob {
  fs::path package_root;
  fs::path data_root;
  std::optional<fs::path> source;
  UiPackAction action = UiPackAction::Status;

  // Download and import are refused first while a restore is pending, before the recipes are
  // loaded. Both pass the same check on as a callback as well, since a restore can become pending
  // after this first look.
  Result<JsonValue> run(const abi::EventSink& sink, const kelvo_base::CancelToken& cancel) const {
    // A download or an import writes the pack into the data root.
    if (action != UiPackAction::Status) KELVO_TRY(restore::refuse_while_restore_pending(data_root));
    const auto entry = kelvo_mods::catalog::UiTexturePack::vanilla_ui_hud();
    const JsonValue recipes = JsonValue(
        KELVO_TRY(kelvo_base::fsutil::load_json_object(kelvo_catalog::recipes::default_recipes(package_root, package_root),
                                             kelvo_catalog::recipes::kRecipesLimit)));
    const auto contract = KELVO_TRY(kelvo_mods::archive::archive_contract(recipes, entry));
    if (!contract) {
      // No contract means that the installed revision has no use for the pack. That is a valid
      // answer for a status, but an error for a download or an import.
      if (action == UiPackAction::Status) return status_value(entry, nullptr, "unavailable");
      return fail(KelvoError::invalid("This game revision does not use " + entry.title() + " " + entry.version())
                      .with_subject(Subject::OptionalEnhancement));
    }
    // A function and not a stored value, because the state is needed afresh after the action: a
    // download asks once before it and once for the answer.
    const auto state = [&]() -> Result<std::string> {
      const auto s = KELVO_TRY(kelvo_mods::ui_pack::pack_status(package_root, data_root, contract, entry, cancel));
      return std::string(kelvo_mods::archive::stored_state_code(s));
    };
    switch (action) {
      case UiPackAction::Status:
        break;
      case UiPackAction::Download: {
        // Only a missing pack is fetched. In any other state the job skips the transfer and
        // answers with the state it finds.
        if (KELVO_TRY(state()) == "missing") {
          sink.stage("download", "Downloading " + entry.title() + " " + entry.version() + "...");
          kelvo_mods::http::HttpsDownloader downloader;
          KELVO_TRY(download(data_root, entry, *contract, downloader, sink, cancel));
        }
        break;
      }
      case UiPackAction::Import: {
        sink.stage("import", "Checking and copying " + entry.title() + " " + entry.version() + "...");
        if (!source)
          return fail(KelvoError::invalid("Request has no source").with_operation(ErrorOperation::OptionalImport));
        // The copy of a large archive takes a while without a lock a restore waits for.
        auto imported = kelvo_mods::archive::import_archive(*source, data_root, entry, *contract, cancel,
                                                            [this] { return restore::refuse_while_restore_pending(data_root); });
        if (!imported) {
          KelvoError error = std::move(imported).error();
          // An operation already set by the import is kept; only an error without one is labelled
          // here.
          if (!error.operation) error.operation = ErrorOperation::OptionalImport;
          return fail(std::move(error));
        }
        break;
      }
    }
    return status_value(entry, &*contract, KELVO_TRY(state()));
  }
};

}  // namespace

// The title, version, author, page and license come from the catalog entry and are filled in for
// every status. The size and archive name come from the contract; without one they are written as
// null, so the front finds the same members in each answer.
JsonValue status_value(const kelvo_mods::catalog::UiTexturePack& entry, const kelvo_mods::archive::ArchiveContract* contract,
                       std::string_view status) {
  JsonObject doc;
  doc.append_new("status", status);
  doc.append_new("title", entry.title());
  doc.append_new("version", entry.version());
  doc.append_new("author", entry.author);
  doc.append_new("page", entry.page);
  doc.append_new("license_name", entry.license);
  doc.append_new("license_url", entry.license_url);
  doc.append_new("bytes", contract ? JsonValue(contract->bytes) : JsonValue());
  doc.append_new("archive_name", contract ? JsonValue(contract->name) : JsonValue());
  doc.append_new("can_download", true);
  return doc;
}

// Lets a report through once at least 4194304 bytes have come in since the last one. After a
// report at 4194304, a count of 8388607 is held back and 8388608 passes. The end of the transfer
// passes whatever the step, and so does a count below the last one, as when counting starts over;
// testing that first also keeps the unsigned subtraction from wrapping.
bool ProgressThrottle::should_report(std::uint64_t done, std::uint64_t total) {
  constexpr std::uint64_t kStep = 4194304;
  if (done != total && done >= last_ && done - last_ < kStep) return false;
  last_ = done;
  return true;
}

// Connects the downloader's callbacks to the job's event stream: byte counts become throttled
// "progress" events, and messages become "report" events, built by hand because EventSink has no
// helper for them. The callbacks refer to locals and parameters of this call. Only success or
// failure is returned; the caller reads the pack's state itself.
kelvo_base::Status download(const fs::path& data_root, const kelvo_mods::catalog::UiTexturePack& entry,
                            const kelvo_mods::archive::ArchiveContract& contract,
                            kelvo_mods::download::Downloader& downloader, const abi::EventSink& sink,
                            const kelvo_base::CancelToken& cancel) {
  ProgressThrottle throttle;
  KELVO_TRY(kelvo_mods::download::download_archive(
      data_root, entry, contract, std::nullopt, downloader,
      [&](std::uint64_t done, std::uint64_t total) {
        if (throttle.should_report(done, total)) sink.progress("download", done, total);
      },
      [&](const std::string& message) {
        JsonObject event;
        event.append_new("event", "report");
        event.append_new("stage", "download");
        event.append_new("message", message);
        sink.emit(JsonValue(std::move(event)));
      },
      cancel, [&data_root] { return restore::refuse_while_restore_pending(data_root); }));
  return {};
}

// The job name is settled before the request is read, so an unknown job is refused whatever else
// the request holds.
Result<abi::Job> start(std::string_view job, const JsonObject& request) {
  UiPackJob data;
  if (job == "ui_pack_status") {
    data.action = UiPackAction::Status;
  } else if (job == "ui_pack_download") {
    data.action = UiPackAction::Download;
  } else if (job == "ui_pack_import") {
    data.action = UiPackAction::Import;
  } else {
    return fail(KelvoError::invalid("Unknown Kelvo job: " + std::string(job)));
  }
  const EnhancementJobBase base = KELVO_TRY(EnhancementJobBase::parse(request));
  data.package_root = base.package_root;
  // These jobs need an actual data folder, because the pack is stored there and its state is read
  // from there. A request without one gets the folder resolved from the package root, and the job
  // is refused when that gives nothing.
  auto root = job_data_root(base.data_root, base.package_root, nullptr);
  if (!root) return fail(KelvoError::invalid("The data folder of this installation cannot be resolved"));
  data.data_root = std::move(*root);
  // The source is read for an import only; the other two actions ignore one in the request.
  if (data.action == UiPackAction::Import) data.source = KELVO_TRY(Source::parse(request.find("source"))).path;
  std::optional<log::KelvoLog> log;
  if (data.action != UiPackAction::Status) log.emplace(data.data_root, std::string(job));
  // The move has to come after the log is made, which still reads the data root from the same
  // object.
  return abi::Job::spawn_logged(std::move(log), [data = std::move(data)](const abi::EventSink& sink,
                                                                         const kelvo_base::CancelToken& cancel)
                                    -> Result<JsonValue> {
    JsonValue doc = KELVO_TRY(data.run(sink, cancel));
    // Read after the action has run, and added to the "unavailable" answer too. It tells whether
    // the pack is switched on, separately from "status", which describes the stored archive.
    if (JsonObject* object = doc.as_object())
      object->insert_or_assign("applied", enh::applied(data.data_root).hd_pack);
    return doc;
  });
}

}  // namespace ui_pack

}  // namespace kelvo_core::jobs
