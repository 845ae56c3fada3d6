#include "kelvo_core/jobs/jobs.hpp"

#include <array>
#include <string>

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_core/data/data_jobs.hpp"
#include "kelvo_core/data/pending.hpp"
#include "kelvo_core/jobs/abi.hpp"
#include "kelvo_core/installation/answering.hpp"
#include "kelvo_core/installation/config_report.hpp"
#include "kelvo_core/jobs/enhancement_jobs.hpp"
#include "kelvo_core/jobs/install_job.hpp"
#include "kelvo_core/jobs/maintenance_job.hpp"
#include "kelvo_core/jobs/request.hpp"
#include "kelvo_core/jobs/rom_jobs.hpp"
#include "kelvo_core/jobs/spool.hpp"
#include "kelvo_core/jobs/update_job.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/outside_path.hpp"
#include "kelvo_native/language.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_core::jobs {
namespace {

using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;

constexpr std::string_view kRequestFormat = "ostrelin_kelvo_request_v1";

Result<abi::Job> start_spool_copy(const JsonObject& request) {
  auto job = KELVO_TRY(SpoolCopy::parse(request));
  return abi::Job::spawn_logged(std::nullopt, [job = std::move(job)](const abi::EventSink& sink,
                                                                     const kelvo_base::CancelToken& cancel) mutable {
    return SpoolCopy::run(std::move(job), sink, cancel);
  });
}

Result<abi::Job> start_rom_identify(const JsonObject& request) {
  auto source = KELVO_TRY(Source::parse(request.find("source")));
  return abi::Job::spawn_logged(std::nullopt, [source = std::move(source)](const abi::EventSink& sink,
                                                                           const kelvo_base::CancelToken& cancel) mutable {
    return rom_identify(std::move(source), sink, cancel);
  });
}

// The log goes to the request's data folder when one can be had; recognition runs without
// one otherwise, since it writes nothing of its own there.
Result<abi::Job> start_rom_recognize(const JsonObject& request) {
  auto job = KELVO_TRY(RecognizeJob::parse(request));
  auto log = job_log("rom_recognize", job.data_root, job.package_root, nullptr);
  return abi::Job::spawn_logged(std::move(log), [job = std::move(job)](const abi::EventSink& sink,
                                                                       const kelvo_base::CancelToken& cancel) mutable {
    return RecognizeJob::run(std::move(job), sink, cancel);
  });
}

// The install's log goes to the request's data folder when one can be had; the install
// resolves the data root again itself and reports its own error when it cannot.
Result<abi::Job> start_install(const JsonObject& request) {
  auto job = KELVO_TRY(InstallJob::parse(request));
  auto log = job_log("install", job.data_root, job.package_root, nullptr);
  return abi::Job::spawn_logged(std::move(log), [job = std::move(job)](const abi::EventSink& sink,
                                                                       const kelvo_base::CancelToken& cancel) mutable {
    return InstallJob::run(std::move(job), sink, cancel);
  });
}

// A repair or refresh logs to the request's data folder when one can be had, like the install.
template <bool kRepair>
Result<abi::Job> start_maintenance(const JsonObject& request) {
  constexpr std::string_view name = kRepair ? "repair" : "refresh";
  auto job = KELVO_TRY(MaintenanceJob::parse(name, request));
  auto log = job_log(std::string(name), job.data_root, job.package_root, nullptr);
  return abi::Job::spawn_logged(std::move(log), [job = std::move(job)](const abi::EventSink& sink,
                                                                       const kelvo_base::CancelToken& cancel) mutable {
    return MaintenanceJob::run(std::move(job), sink, cancel);
  });
}

// The rebuild logs as "rebuild" to the request's data folder when one can be had.
Result<abi::Job> start_rebuild(const JsonObject& request) {
  auto job = KELVO_TRY(RebuildJob::parse(request));
  auto log = job_log("rebuild", job.data_root, job.package_root, nullptr);
  return abi::Job::spawn_logged(std::move(log), [job = std::move(job)](const abi::EventSink& sink,
                                                                       const kelvo_base::CancelToken& cancel) mutable {
    return RebuildJob::run(std::move(job), sink, cancel);
  });
}

// A data job by its name; the routes below name only data jobs, so there is always an answer.
Result<abi::Job> start_data_job(std::string_view name, const JsonObject& request) {
  auto started = data_actions::start(name, request);
  if (!started) return kelvo_base::fail(KelvoError::invalid("Unknown Kelvo job: " + std::string(name)));
  return std::move(*started);
}

// Reads or changes the game language of an installed title. The data root is expanded
// ("~") before anything uses it: taken as written, "~/x" would make the log and the
// language file in a folder literally named "~" under the working folder.
struct GameLanguageJob {
  std::filesystem::path data_root;
  std::optional<std::string> select;

  static Result<GameLanguageJob> parse(const JsonObject& request) {
    auto root = text_member(request, "data_root");
    if (!root) return kelvo_base::fail(KelvoError::invalid("game_language needs a data_root"));
    GameLanguageJob job;
    job.data_root = kelvo_prepare::paths::expanduser(KELVO_TRY(kelvo_base::outside_path::to_path("data_root", *root)));
    job.select = KELVO_TRY(optional_text(request, "select"));
    return job;
  }

  static Result<JsonValue> run(GameLanguageJob job) {
    if (job.select) {
      // The choice is written into the configuration, which a stopped restore may have moved aside.
      KELVO_TRY(restore::refuse_while_restore_pending(job.data_root));
      KELVO_TRY(kelvo_native::language::select(job.data_root, *job.select));
    }
    const auto file = kelvo_native::language::config_path(job.data_root);
    std::error_code ec;
    (void)std::filesystem::status(file, ec);
    JsonObject result;
    if (ec || !std::filesystem::exists(file, ec)) {
      result.append_new("language", JsonValue());
      return result;
    }
    auto loaded = KELVO_TRY(kelvo_base::fsutil::load_json_object(file));
    auto document = KELVO_TRY(kelvo_native::language::validate(JsonValue(std::move(loaded))));
    result.append_new("language", std::move(document));
    return result;
  }
};

Result<abi::Job> start_game_language(const JsonObject& request) {
  auto job = KELVO_TRY(GameLanguageJob::parse(request));
  log::KelvoLog log(job.data_root, "game_language");
  return abi::Job::spawn_logged(std::move(log), [job = std::move(job)](const abi::EventSink&,
                                                                       const kelvo_base::CancelToken&) mutable {
    return GameLanguageJob::run(std::move(job));
  });
}

// The data root is read inline: a "data_root" text taken unchanged, else the package's
// default data folder, whose failure refuses the request.
Result<abi::Job> start_hud_layout_preview(const JsonObject& request) {
  auto data_root = KELVO_TRY(optional_path(request, "data_root"));
  if (!data_root) {
    auto package = KELVO_TRY(package_root(request));
    data_root = KELVO_TRY(install::data_root(std::nullopt, package));
  }
  return abi::Job::spawn_logged(std::nullopt, [root = std::move(*data_root)](const abi::EventSink&,
                                                                             const kelvo_base::CancelToken&)
                                    -> Result<JsonValue> {
    auto fields = KELVO_TRY(config_report::hud_layout_preview(root));
    return config_report::preview_value(fields);
  });
}

template <const std::string_view& kName>
Result<abi::Job> start_ui_pack_job(const JsonObject& request) {
  return ui_pack::start(kName, request);
}

template <const std::string_view& kName>
Result<abi::Job> start_enhancement_job(const JsonObject& request) {
  return enhancements::start(kName, request);
}

constexpr std::string_view kUiPackStatus = "ui_pack_status";
constexpr std::string_view kUiPackDownload = "ui_pack_download";
constexpr std::string_view kUiPackImport = "ui_pack_import";
constexpr std::string_view kEnhancementsStatus = "enhancements_status";
constexpr std::string_view kApplyEnhancements = "apply_enhancements";
constexpr std::string_view kTextureImport = "texture_import";
constexpr std::string_view kEnhancementSettings = "enhancement_settings";

template <const std::string_view& kName>
Result<abi::Job> start_update_job(const JsonObject& request) {
  return update::start_job(kName, request);
}
constexpr std::string_view kUpdatePlanJob = "update_plan";
constexpr std::string_view kUpdateJob = "update";
constexpr std::string_view kUpdateRecoverJob = "update_recover";

struct Route {
  std::string_view name;
  Result<abi::Job> (*start)(const JsonObject& request);
  // The job only reads the installation: its folders are asked first whether they answer.
  bool reads_only = false;
};

// Every job this build runs, in the capability document's order: "spool_copy",
// "rom_identify", "rom_recognize", "install", "game_language", the data actions ("data_plan"
// to "remove_prepared_game"), "rebuild_prepared_assets", "refresh", "repair",
// "hud_layout_preview", the update jobs, the interface-pack jobs and the enhancement jobs.
// A job is listed here when its starter is wired in, so the document never offers a job
// that the dispatcher refuses, and the dispatcher takes no job the document does not list.
constexpr std::array<Route, 26> kRoutes = {{
    {"spool_copy", start_spool_copy},
    {"rom_identify", start_rom_identify},
    {"rom_recognize", start_rom_recognize},
    {"install", start_install},
    {"game_language", start_game_language},
    {"data_plan", [](const JsonObject& r) { return start_data_job("data_plan", r); }, true},
    {"backup", [](const JsonObject& r) { return start_data_job("backup", r); }},
    {"restore_preview", [](const JsonObject& r) { return start_data_job("restore_preview", r); }, true},
    {"restore", [](const JsonObject& r) { return start_data_job("restore", r); }},
    {"restore_recover", [](const JsonObject& r) { return start_data_job("restore_recover", r); }},
    {"clear_renderer_cache", [](const JsonObject& r) { return start_data_job("clear_renderer_cache", r); }},
    {"remove_prepared_game", [](const JsonObject& r) { return start_data_job("remove_prepared_game", r); }},
    {"rebuild_prepared_assets", start_rebuild},
    {"refresh", start_maintenance<false>},
    {"repair", start_maintenance<true>},
    {"hud_layout_preview", start_hud_layout_preview, true},
    {kUpdatePlanJob, start_update_job<kUpdatePlanJob>},
    {kUpdateJob, start_update_job<kUpdateJob>},
    {kUpdateRecoverJob, start_update_job<kUpdateRecoverJob>},
    {kUiPackStatus, start_ui_pack_job<kUiPackStatus>, true},
    {kUiPackDownload, start_ui_pack_job<kUiPackDownload>},
    {kUiPackImport, start_ui_pack_job<kUiPackImport>},
    {kEnhancementsStatus, start_enhancement_job<kEnhancementsStatus>, true},
    {kApplyEnhancements, start_enhancement_job<kApplyEnhancements>},
    {kTextureImport, start_enhancement_job<kTextureImport>},
    {kEnhancementSettings, start_enhancement_job<kEnhancementSettings>},
}};

constexpr auto kJobNames = [] {
  std::array<std::string_view, kRoutes.size()> names{};
  for (std::size_t i = 0; i < kRoutes.size(); ++i) names[i] = kRoutes[i].name;
  return names;
}();

Result<abi::Job> dispatch(std::string_view bytes) {
  auto request = kelvo_base::legacy_json::load_object(bytes);
  if (!request) return kelvo_base::fail(KelvoError::invalid("Invalid Kelvo request: " + request.error()));
  const JsonValue* format = request->find("format");
  const std::string* format_text = format ? format->as_string() : nullptr;
  if (!format_text || *format_text != kRequestFormat)
    return kelvo_base::fail(KelvoError::invalid("Kelvo request format must be " + std::string(kRequestFormat)));
  auto job = text_member(*request, "job");
  if (!job) return kelvo_base::fail(KelvoError::invalid("Kelvo request has no job"));
  for (const Route& route : kRoutes) {
    if (route.name != *job) continue;
    // Before the starter touches anything: a folder on a drive that stopped responding is
    // named instead of waited on. Roots that are no usable paths are left to the starter to
    // refuse, unasked.
    if (route.reads_only) {
      auto root = package_root(*request);
      auto data_text = text_member(*request, "data_root");
      auto data_root = data_text ? kelvo_base::outside_path::to_path("data_root", *data_text)
                                 : Result<std::filesystem::path>(std::filesystem::path());
      if (root && data_root) {
        auto stuck = answering::unanswered(*root, data_text ? std::optional(*data_root) : std::nullopt);
        if (stuck) return kelvo_base::fail(std::move(*stuck));
      }
    }
    return route.start(*request);
  }
  return kelvo_base::fail(KelvoError::invalid("Unknown Kelvo job: " + *job));
}

}  // namespace

std::span<const std::string_view> job_names() { return kJobNames; }

bool reads_only(std::string_view job) {
  for (const Route& route : kRoutes)
    if (route.name == job) return route.reads_only;
  return false;
}

JsonValue capabilities() {
  JsonArray jobs;
  for (std::string_view name : kJobNames) jobs.emplace_back(name);
  JsonObject doc;
  doc.append_new("format", "ostrelin_kelvo_capabilities_v1");
  doc.append_new("abi_version", kAbiVersion);
  doc.append_new("engine_version", std::string(kEngineVersion));
  doc.append_new("target", "x86_64-w64-windows-gnu");
  doc.append_new("input_formats", JsonArray{"3ds", "cci", "extracted_directory"});
  doc.append_new("encrypted_input", false);
  doc.append_new("jobs", std::move(jobs));
  doc.append_new("queries", JsonArray{"inspect", "explain"});
  return doc;
}

Result<abi::Job> start(std::string_view request) {
  auto started = dispatch(request);
  if (!started) {
    KelvoError error = std::move(started).error();
    if (error.kind == ErrorKind::InvalidInput && !error.os_code && !error.operation)
      error.operation = ErrorOperation::RequestValidation;
    return kelvo_base::fail(std::move(error));
  }
  return started;
}

}  // namespace kelvo_core::jobs
