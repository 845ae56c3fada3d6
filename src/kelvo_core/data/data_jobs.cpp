/*
 * Starts the data jobs by name and runs them on a worker. The start function finds the job's table
 * row, checks the request and packs all the worker needs into one DataJob; run_data_job then
 * resolves the inventory and dispatches on the row's kind. Request errors are returned before
 * anything is spawned, while inventory and operation errors come out as the job's result. The
 * inventory is also resolved once on the caller's thread, just to place the log.
 */
#include "kelvo_core/data/data_jobs.hpp"

#include <array>
#include <utility>

#include "kelvo_base/outside_path.hpp"
#include "kelvo_core/data/backup_plan.hpp"
#include "kelvo_core/data/backup_writer.hpp"
#include "kelvo_core/data/data_actions.hpp"
#include "kelvo_core/data/restore_apply.hpp"
#include "kelvo_core/data/restore_settle.hpp"
#include "kelvo_core/install/sources.hpp"
#include "kelvo_core/installation/inventory.hpp"
#include "kelvo_core/jobs/abi.hpp"
#include "kelvo_core/jobs/log.hpp"

namespace kelvo_core::data_actions {

namespace {

namespace fs = std::filesystem;
using kelvo_base::ErrorOperation;
using kelvo_base::KelvoError;

// A new kind needs a row in kDataJobs and a case in run_data_job; without the case the job ends in
// the internal error after the switch.
enum class DataJobKind { DataPlan, Backup, RestorePreview, Restore, RestoreRecover, ClearRendererCache, RemovePreparedGame };

using install::PackageUse;

// Rows are copied into the jobs. The copied name stays valid on the worker because it views a
// string literal.
struct DataJobRow {
  std::string_view name;
  DataJobKind kind;
  bool sizes;                      // whether the inventory measures its entries
  ErrorOperation inventory_error;  // the operation an inventory failure is given
  PackageUse use;                  // Write: the job always takes the installation's locks
};

// The array size must match the rows: with one row too few, the last element would have an empty
// name and answer to an empty job name.
constexpr std::array<DataJobRow, 7> kDataJobs = {{
    {"data_plan", DataJobKind::DataPlan, true, ErrorOperation::Inspect, PackageUse::Read},
    {"backup", DataJobKind::Backup, false, ErrorOperation::Backup, PackageUse::Write},
    {"restore_preview", DataJobKind::RestorePreview, false, ErrorOperation::Restore, PackageUse::Read},
    {"restore", DataJobKind::Restore, false, ErrorOperation::Restore, PackageUse::Write},
    // Recovery writes only when a restore waits to be settled.
    {"restore_recover", DataJobKind::RestoreRecover, false, ErrorOperation::Restore, PackageUse::Read},
    {"clear_renderer_cache", DataJobKind::ClearRendererCache, true, ErrorOperation::Cleanup, PackageUse::Write},
    {"remove_prepared_game", DataJobKind::RemovePreparedGame, true, ErrorOperation::Cleanup, PackageUse::Write},
}};

// Derived from the table at compile time, so the published names and their order cannot drift from
// the rows. Its static storage keeps the span from data_job_names valid.
constexpr auto kDataJobNames = [] {
  std::array<std::string_view, kDataJobs.size()> names{};
  for (std::size_t i = 0; i < kDataJobs.size(); ++i) names[i] = kDataJobs[i].name;
  return names;
}();

// What a started data job carries to its worker thread.
struct DataJob {
  DataJobRow row;
  inventory::InventoryRequest inventory;
  std::vector<std::string> optional;
  // None when the request gives no units, which stays distinct from an empty list.
  std::optional<std::vector<std::string>> units;
  std::optional<backup::BackupRequest> backup;  // the backup job's request
  fs::path backup_path;                         // the backup a restore or its preview reads
};

// Forwards each byte count of an operation unchanged as a "progress" event.
backup::ByteProgress progress_events(const abi::EventSink& sink) {
  // The sink is captured by reference, so the callback must not outlive it; run_data_job hands it
  // only to calls made while its own sink parameter is alive.
  return [&sink](std::string_view stage, std::uint64_t done, std::optional<std::uint64_t> total) {
    sink.progress(stage, done, total);
  };
}

Result<JsonValue> run_data_job(DataJob job, const abi::EventSink& sink, const kelvo_base::CancelToken& cancel) {
  auto resolved = inventory::inventory_of(job.inventory);
  if (!resolved) {
    KelvoError error = std::move(resolved).error();
    // An operation already set is kept. Otherwise the row decides: a failed inventory counts as
    // Backup for "backup" and as Inspect for "data_plan".
    if (!error.operation) error.operation = job.row.inventory_error;
    return kelvo_base::fail(std::move(error));
  }
  switch (job.row.kind) {
    case DataJobKind::DataPlan:
      return KELVO_TRY(data_actions(*resolved, job.optional));
    case DataJobKind::Backup:
      sink.stage("backup", "Backing up your files...");
      // The request is dereferenced unchecked: start fills it for each job of this kind, and any
      // other way of building a DataJob must do so too.
      return backup::create_backup(*resolved, *job.backup, progress_events(sink), cancel);
    case DataJobKind::RestorePreview: {
      sink.stage("verify", "Checking the backup...");
      const restore::RestorePlan plan =
          KELVO_TRY(restore::restore_preview(*resolved, job.backup_path, restore::RestoreOptions{job.units}, cancel));
      return plan.to_value();
    }
    case DataJobKind::Restore:
      sink.stage("restore", "Restoring your files...");
      return restore::restore(*resolved, job.backup_path, restore::RestoreOptions{job.units}, progress_events(sink),
                              cancel);
    case DataJobKind::RestoreRecover: {
      const inventory::Roots& roots = resolved->roots;
      const restore::SettleBounds bounds = restore::settle_bounds(*resolved);
      auto recovered = KELVO_TRY(restore::recover_pending(roots.activation, roots.data, cancel, bounds.locations));
      JsonObject result;
      // The member is null when recover_pending succeeds but hands nothing back, so a run with
      // nothing to recover is a normal result.
      result.append_new("recovered", recovered ? std::move(*recovered) : JsonValue());
      return result;
    }
    case DataJobKind::ClearRendererCache:
      return KELVO_TRY(clear_renderer_cache(*resolved));
    case DataJobKind::RemovePreparedGame:
      return KELVO_TRY(remove_prepared_game(*resolved));
  }
  // Reached only if the kind matches none of the cases above.
  return kelvo_base::fail(abi::internal_error());
}

// The job log lives in the installation's data root; without an inventory the job runs
// without one and reports the inventory's failure itself.
std::optional<log::KelvoLog> data_job_log(const JsonObject& request, std::string_view name) {
  // Sizes are not measured here, as only the data root is needed from the inventory.
  auto parsed = inventory_request(request, false);
  if (!parsed) return std::nullopt;
  auto resolved = inventory::inventory_of(*parsed);
  if (!resolved) return std::nullopt;
  return log::KelvoLog(resolved->roots.data, std::string(name));
}

}  // namespace

std::span<const std::string_view> data_job_names() { return kDataJobNames; }

// Works on a copy, so the caller's request stays as it was. Whatever it says under "sizes" is
// overridden: the job's row decides on measuring, not the caller.
Result<inventory::InventoryRequest> inventory_request(const JsonObject& request, bool sizes) {
  JsonObject copy = request;
  copy.insert_or_assign("format", "ostrelin_kelvo_inventory_v1");
  copy.insert_or_assign("sizes", sizes);
  return inventory::InventoryRequest::parse(copy);
}

Result<fs::path> path_field(const JsonObject& request, std::string_view key) {
  const JsonValue* value = request.find(key);
  // An absent member, one that is no text and an empty text all end in the same refusal.
  const std::string* text = value ? value->as_string() : nullptr;
  if (text == nullptr || text->empty()) return kelvo_base::fail(KelvoError::invalid(std::string(key) + " must be a path"));
  return kelvo_base::outside_path::to_path(key, *text);
}

// The outer result tells a refusal from an answer, the inner optional an absent list from a given
// one. Order, duplicates and empty texts are kept: ["a", "a"] gives two names, while ["a", 1] is
// refused as a whole.
Result<std::optional<std::vector<std::string>>> names_field(const JsonObject& request, std::string_view key) {
  const JsonValue* value = request.find(key);
  if (value == nullptr || value->is_null()) return std::optional<std::vector<std::string>>();
  const kelvo_base::JsonArray* items = value->as_array();
  const auto refused = [key] { return kelvo_base::fail(KelvoError::invalid(std::string(key) + " must list names")); };
  if (items == nullptr) return refused();
  std::vector<std::string> names;
  for (const JsonValue& item : *items) {
    const std::string* text = item.as_string();
    if (text == nullptr) return refused();
    names.push_back(*text);
  }
  return std::optional<std::vector<std::string>>(std::move(names));
}

// None means the name belongs to no data job; a refused request is a present value that holds an
// error, so a caller can tell the two apart.
std::optional<Result<abi::Job>> start(std::string_view job_name, const JsonObject& request) {
  const DataJobRow* row = nullptr;
  for (const DataJobRow& candidate : kDataJobs)
    if (candidate.name == job_name) row = &candidate;
  if (row == nullptr) return std::nullopt;

  // The steps sit in a lambda of their own so that an early return from KELVO_TRY yields a Result,
  // which the outer return then wraps in the optional.
  const auto started = [&]() -> Result<abi::Job> {
    DataJob job{*row, KELVO_TRY(inventory_request(request, row->sizes)), {}, {}, {}, {}};
    // Unlike units, an absent list becomes an empty one here, and the two are no longer told
    // apart.
    job.optional = KELVO_TRY(names_field(request, "optional")).value_or(std::vector<std::string>{});
    job.units = KELVO_TRY(names_field(request, "units"));
    // Only these two kinds need the "backup" path; restore_recover works from the installation's
    // roots and is not refused for lacking it.
    if (row->kind == DataJobKind::RestorePreview || row->kind == DataJobKind::Restore)
      job.backup_path = KELVO_TRY(path_field(request, "backup"));
    if (row->kind == DataJobKind::Backup) {
      backup::BackupRequest backup_request;
      backup_request.destination = KELVO_TRY(path_field(request, "destination"));
      backup_request.optional = job.optional;
      // Absent and null both leave the backup request's default; any other value that is not an
      // object refuses the job.
      if (const JsonValue* touch = request.find("touch_preferences"); touch && !touch->is_null()) {
        const JsonObject* object = touch->as_object();
        if (object == nullptr) return kelvo_base::fail(KelvoError::invalid("touch_preferences must be an object"));
        backup_request.touch_preferences = *object;
      }
      job.backup = std::move(backup_request);
    }
    // A package root that is not there is refused before the log or any lock could make it.
    KELVO_TRY(install::check_package_root(job.inventory.package_root,
                                          job.inventory.target.android_target() ? PackageUse::Read : row->use));
    auto log = data_job_log(request, row->name);
    // The job moves into the closure and out again when it runs, hence the mutable lambda; it can
    // run only once, as the job is moved from afterwards.
    return abi::Job::spawn_logged(std::move(log), [job = std::move(job)](const abi::EventSink& sink,
                                                                         const kelvo_base::CancelToken& cancel) mutable {
      return run_data_job(std::move(job), sink, cancel);
    });
  };
  return started();
}

}  // namespace kelvo_core::data_actions
