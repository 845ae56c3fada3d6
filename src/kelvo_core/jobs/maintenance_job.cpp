/*
 * Turns a JSON request into a repair, refresh or rebuild of an installation and runs it. Parsing
 * reads and checks the members one after another and returns at the first failure, so nothing runs
 * unless the whole request was accepted. Running takes the parsed job by value, hands stage
 * messages to the event sink through StageEvents, and returns the called operation's result or
 * error unchanged.
 */
#include "kelvo_core/jobs/maintenance_job.hpp"

#include <utility>

#include "kelvo_base/outside_path.hpp"
#include "kelvo_core/data/data_actions.hpp"
#include "kelvo_core/install/refresh.hpp"
#include "kelvo_core/install/repair.hpp"
#include "kelvo_core/install/sources.hpp"
#include "kelvo_core/jobs/abi.hpp"
#include "kelvo_core/jobs/install_job.hpp"
#include "kelvo_native/desktop.hpp"

namespace kelvo_core::jobs {

Result<MaintenanceJob> MaintenanceJob::parse(std::string_view job_name, const JsonObject& request) {
  MaintenanceJob job;
  // An explicit null counts as absent. Any other value is refused for a repair, even false,
  // because the job name is tested together with the type.
  if (const JsonValue* allow = request.find("allow_downgrade"); allow && !allow->is_null()) {
    const std::optional<bool> flag = allow->as_bool();
    if (!flag || job_name != "refresh")
      return kelvo_base::fail(kelvo_base::KelvoError::invalid("allow_downgrade must be a boolean (refresh only)"));
    job.allow_downgrade = *flag;
  }
  job.repair = job_name == "repair";
  job.data_root = text_member(request, "data_root");
  if (job.data_root) KELVO_TRY(kelvo_base::outside_path::check("data_root", *job.data_root));
  job.package_root = KELVO_TRY(jobs::package_root(request));
  // Succeeds only when "android" is absent or null, so the code after it deals with desktop
  // installations only.
  KELVO_TRY(android_job(request));
  job.hud_layout = KELVO_TRY(publish::HudLayoutChoice::parse(request.find("hud_layout")));
  // Checked last, for writing, so a malformed member is reported before a problem with the package
  // folder.
  KELVO_TRY(install::check_package_root(job.package_root, install::PackageUse::Write));
  return job;
}

Result<JsonValue> MaintenanceJob::run(MaintenanceJob job, const abi::EventSink& sink, const kelvo_base::CancelToken& cancel) {
  repair::RepairRequest request;
  request.package_root = std::move(job.package_root);
  if (job.data_root) request.data_root = kelvo_base::os::path_from_utf8(*job.data_root);
  request.hud_layout = job.hud_layout;
  request.allow_downgrade = !job.repair && job.allow_downgrade;
  StageEvents events(sink);
  // The callback holds a reference to events, which must therefore stay alive until the repair or
  // refresh has returned.
  const repair::Progress progress = [&events](std::string_view stage, std::string_view message) {
    events.report(stage, message);
  };
  const kelvo_native::desktop::DesktopServices services;
  if (job.repair) return repair::repair_installation(request, services, progress, cancel);
  return refresh::refresh_installation(request, services, progress, cancel);
}

Result<RebuildJob> RebuildJob::parse(const JsonObject& request) {
  RebuildJob job;
  job.data_root = text_member(request, "data_root");
  if (job.data_root) KELVO_TRY(kelvo_base::outside_path::check("data_root", *job.data_root));
  job.package_root = KELVO_TRY(jobs::package_root(request));
  KELVO_TRY(android_job(request));
  // A rebuild changes the installation in place, hence the same write check as for a repair.
  KELVO_TRY(install::check_package_root(job.package_root, install::PackageUse::Write));
  return job;
}

Result<JsonValue> RebuildJob::run(RebuildJob job, const abi::EventSink& sink, const kelvo_base::CancelToken& cancel) {
  StageEvents events(sink);
  const data_actions::StageProgress progress = [&events](std::string_view stage, std::string_view message) {
    events.report(stage, message);
  };
  const kelvo_native::desktop::DesktopServices services;
  return data_actions::rebuild_prepared_assets(job.package_root, job.data_root, std::nullopt, services, progress,
                                               cancel);
}

}  // namespace kelvo_core::jobs
