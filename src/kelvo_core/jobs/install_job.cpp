/*
 * Runs an install from request to result. InstallJob::parse checks the request, and run then
 * fetches the HD texture archive if wanted, installs the title and adds the configuration changes
 * to the result. The steps share one data root, so their order matters: the pending-restore check
 * comes before the download writes there, and the first configuration snapshot before the install.
 * Install progress passes through StageEvents, which reduces internal stage names to a small
 * public set.
 */
#include "kelvo_core/jobs/install_job.hpp"

#include <array>
#include <utility>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/outside_path.hpp"
#include "kelvo_catalog/recipes.hpp"
#include "kelvo_core/data/pending.hpp"
#include "kelvo_core/enhancements/enhancements.hpp"
#include "kelvo_core/install/install.hpp"
#include "kelvo_core/install/sources.hpp"
#include "kelvo_core/installation/config_report.hpp"
#include "kelvo_core/jobs/abi.hpp"
#include "kelvo_mods/archive.hpp"
#include "kelvo_mods/catalog.hpp"
#include "kelvo_mods/download.hpp"
#include "kelvo_mods/http.hpp"
#include "kelvo_mods/ui_pack.hpp"
#include "kelvo_native/desktop.hpp"

namespace kelvo_core::jobs {

namespace {

namespace fs = std::filesystem;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorReason;
using kelvo_base::JsonArray;
using kelvo_base::KelvoError;
using kelvo_base::fail;

// These names pass through public_stage unchanged; all others are folded into "shaders" or
// "assets".
constexpr std::array<std::string_view, 7> kInstallStages = {"preflight", "extract", "verify", "adapt",
                                                           "prepare",   "activate", "ready"};

void report_event(const abi::EventSink& sink, std::string_view stage, std::string_view message) {
  JsonObject event;
  event.append_new("event", "report");
  event.append_new("stage", stage);
  event.append_new("message", message);
  sink.emit(JsonValue(std::move(event)));
}

}  // namespace

// Maps "extract" to itself, "interior-sun" to "shaders" and an unlisted name to "assets". The
// result is one of the constants here, not the argument, so it stays valid after the caller's text
// is gone.
std::string_view public_stage(std::string_view stage) {
  for (std::string_view own : kInstallStages)
    if (stage == own) return own;
  if (stage == "shaders" || stage == "pipelines" || stage == "interior-sun") return "shaders";
  return "assets";
}

void StageEvents::report(std::string_view stage, std::string_view message) {
  const std::string_view mapped = public_stage(stage);
  // Only a change of public stage sends a stage event. "shaders" followed by "pipelines" maps to
  // the same stage twice, so the second message goes out as a plain report.
  if (mapped != last_) {
    last_ = mapped;
    sink_.stage(mapped, message);
    return;
  }
  report_event(sink_, mapped, message);
}

Result<InstallJob> InstallJob::parse(const JsonObject& request) {
  // Positional, so the values must follow the members' declaration order. The true is the download
  // flag: a request that leaves it out gets the HD textures.
  InstallJob job{KELVO_TRY(install_source(request, true)), {}, {}, {}, true, publish::HudLayout::Keep, std::nullopt};
  job.package_root = KELVO_TRY(jobs::package_root(request));
  // Null counts as absent and keeps the default; a value such as "yes" or 1 is refused, not
  // converted.
  if (const JsonValue* download = request.find("download_hd_textures"); download && !download->is_null()) {
    const std::optional<bool> flag = download->as_bool();
    if (!flag) return fail(KelvoError::invalid("download_hd_textures must be a boolean"));
    job.download_hd_textures = *flag;
  }
  // Called for its refusal alone; the value it gives is not used.
  KELVO_TRY(android_job(request));
  job.game_language = KELVO_TRY(optional_text(request, "game_language"));
  job.data_root = text_member(request, "data_root");
  if (job.data_root) KELVO_TRY(kelvo_base::outside_path::check("data_root", *job.data_root));
  job.hud_layout = KELVO_TRY(publish::HudLayoutChoice::parse(request.find("hud_layout")));
  // Asks for a package root that can be written to, as the install will need. Since parse does
  // this, an unusable root is refused before run sends an event.
  KELVO_TRY(install::check_package_root(job.package_root, install::PackageUse::Write));
  return job;
}

// What fetch_archive uses when the job brings no hd_source; setting that member substitutes
// another pack or downloader.
HdArchiveSource HdArchiveSource::standard() {
  return {std::make_shared<const kelvo_mods::catalog::UiTexturePack>(kelvo_mods::catalog::UiTexturePack::vanilla_ui_hud()),
          std::make_shared<kelvo_mods::http::HttpsDownloader>()};
}

// Success does not mean that an archive is there, only that the install may go on. The failures
// passed up are a cancellation and a restore found pending during the download.
kelvo_base::Status fetch_archive(const InstallJob& job, const abi::EventSink& sink,
                                 const kelvo_base::CancelToken& cancel) {
  // Whatever keeps this step from knowing that a download is wanted ends it silently: the
  // install then runs with what is there.
  const HdArchiveSource source = job.hd_source ? *job.hd_source : HdArchiveSource::standard();
  const kelvo_mods::catalog::UiTexturePack& pack = *source.pack;
  auto recipes = kelvo_base::fsutil::load_json_object(kelvo_catalog::recipes::default_recipes(job.package_root, job.package_root),
                                                      kelvo_catalog::recipes::kRecipesLimit);
  if (!recipes) return {};
  auto contract = kelvo_mods::archive::archive_contract(JsonValue(std::move(*recipes)), pack);
  // The lookup can fail or can succeed without finding a contract; without one there is nothing to
  // check a download against, so both end the step.
  if (!contract || !*contract) return {};
  std::optional<fs::path> given;
  if (job.data_root) given = kelvo_base::os::path_from_utf8(*job.data_root);
  auto data_root = install::data_root(given, job.package_root);
  if (!data_root) return {};
  auto state = kelvo_mods::ui_pack::pack_status(job.package_root, *data_root, *contract, pack, cancel);
  if (!state) {
    // Cancelling is the one outcome of the status check that must stop the job; other errors only
    // skip the download.
    if (state.error().kind == ErrorKind::Cancelled) return fail(std::move(state).error());
    return {};
  }
  // Anything but Missing skips the download, so an archive that is already stored is not fetched
  // again.
  if (*state != kelvo_mods::archive::StoredState::Missing) return {};
  if (!::kelvo_core::enhancements::hd_pack_enabled(*data_root)) return {};

  // Sent only once a download is certain, so a skipped one leaves no trace in the events.
  sink.stage("preflight", "Downloading the HD textures...");
  auto downloaded = kelvo_mods::download::download_archive(
      *data_root, pack, **contract, std::nullopt, *source.downloader,
      [&sink](std::uint64_t done, std::uint64_t total) { sink.progress("preflight", done, total); },
      [&sink](const std::string& message) { report_event(sink, "preflight", message); }, cancel,
      // The download runs without a lock a restore waits for, before the install's own checks.
      [&data_root] { return restore::refuse_while_restore_pending(*data_root); });
  std::string outcome;
  if (downloaded) {
    outcome = "HD texture archive ready. It is applied by this installation.";
  } else {
    // A restore begun meanwhile is the install's answer too, not a download to do by hand.
    if (downloaded.error().kind == ErrorKind::Cancelled || downloaded.error().reason == ErrorReason::InterruptedRestore)
      return fail(std::move(downloaded).error());
    // Other download errors become a report with the manual way out, and the install continues
    // with the native textures.
    outcome = "HD texture download failed: " + downloaded.error().message +
              " The title is prepared with the native textures. Download the zip from the mod page and select it "
              "with \"Select .zip...\", then prepare and install again.";
  }
  report_event(sink, "preflight", outcome);
  return {};
}

Result<JsonValue> InstallJob::run(InstallJob job, const abi::EventSink& sink, const kelvo_base::CancelToken& cancel) {
  // May be none. The restore check here and both snapshots are then left out, and the result
  // carries no "config_changes" from this function.
  const std::optional<fs::path> data_root = job_data_root(job.data_root, job.package_root, nullptr);
  if (job.download_hd_textures) {
    // The download writes into the data root before the install reaches its own refusal.
    if (data_root) KELVO_TRY(restore::refuse_while_restore_pending(*data_root));
    // Has to run before job.source and job.game_language are moved into the install request below,
    // as it reads the whole job.
    KELVO_TRY(fetch_archive(job, sink, cancel));
  }
  std::optional<config_report::ConfigSnapshot> before;
  // Taken before the install so that the comparison afterwards shows what the install changed.
  if (data_root) before = config_report::ConfigSnapshot::take(*data_root);

  StageEvents events(sink);
  install::InstallRequest request{std::move(job.source), job.package_root, std::nullopt, install::InstallTarget::desktop(),
                                  std::move(job.game_language)};
  if (job.data_root) request.data_root = kelvo_base::os::path_from_utf8(*job.data_root);
  const kelvo_native::desktop::DesktopServices services;
  // A failed install returns here, so configuration changes are reported for successful ones
  // alone.
  JsonValue result = KELVO_TRY(install::install_private_title_with(
      std::move(request), job.hud_layout, services,
      [&events](std::string_view stage, std::string_view message) { events.report(stage, message); }, cancel));

  // before is set only when data_root is, which makes the dereference below valid.
  if (before) {
    const auto after = config_report::ConfigSnapshot::take(*data_root);
    JsonArray changes;
    for (const auto& change :
         config_report::config_changes(*before, after, job.hud_layout == publish::HudLayout::Standard, true))
      changes.push_back(change.to_value());
    // A result that is not an object is returned as it is; an existing "config_changes" member is
    // replaced.
    if (JsonObject* object = result.as_object()) object->insert_or_assign("config_changes", JsonValue(std::move(changes)));
  }
  return result;
}

}  // namespace kelvo_core::jobs
