/*
 * Turns a JSON request into a running update job. start_job() settles what it needs from the
 * request before it spawns anything, so a bad request comes back to the caller directly and not as
 * a failed job. Recovery needs only the two roots, while planning and updating share the full
 * parse. Each job owns its values by move, since it may still run after start_job() has returned.
 */
#include "kelvo_core/jobs/update_job.hpp"

#include <optional>
#include <string>
#include <utility>

#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/outside_path.hpp"
#include "kelvo_core/install/publish.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/jobs/request.hpp"
#include "kelvo_core/update/apply.hpp"
#include "kelvo_core/update/recovery.hpp"

namespace kelvo_core::update {

namespace fs = std::filesystem;
using kelvo_base::fail;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;

namespace {

// "package_root" when it is a non-empty text, else the package of the running tool.
Result<fs::path> update_job_package_root(const JsonObject& request) {
  // An empty text counts as absent and falls through to the running tool's package, so it never
  // reaches to_path().
  if (auto text = jobs::text_member(request, "package_root"); text && !text->empty())
    return kelvo_base::outside_path::to_path("package_root", *text);
  return layout::executable_package_root();
}

// Absent or null: the default; a boolean: its value; anything else is refused.
Result<bool> update_job_flag(const JsonObject& request, std::string_view key, bool fallback) {
  const JsonValue* v = request.find(key);
  if (!v || v->is_null()) return fallback;
  if (v->is_bool()) return *v->as_bool();
  return fail(KelvoError::invalid(std::string(key) + " must be a boolean"));
}

}  // namespace

Result<UpdateRequest> parse_update_request(const JsonObject& request) {
  UpdateRequest r;
  r.package_root = KELVO_TRY(update_job_package_root(request));
  const JsonValue* source = request.find("source");
  // A missing "source", one that is not an object and one that yields no path text all end in the
  // same refusal below.
  const JsonObject* source_object = source ? source->as_object() : nullptr;
  const std::optional<std::string> path = source_object ? jobs::text_member(*source_object, "path") : std::nullopt;
  if (!path) return fail(KelvoError::invalid("An update needs source.path (the downloaded ZIP or a package folder)"));
  r.source = KELVO_TRY(kelvo_base::outside_path::to_path("source.path", *path));
  // A failed lookup is not an error at this point: the source is then taken as not being a folder,
  // and the request is still accepted.
  auto status = kelvo_base::os::status_follow(r.source);
  r.source_is_folder = status && status->type == kelvo_base::os::FileType::Directory;
  // With an absent or empty text `data_root` stays unset, and start_job() then passes no data
  // folder to the job's log.
  if (auto data = jobs::text_member(request, "data_root"); data && !data->empty())
    r.data_root = KELVO_TRY(kelvo_base::outside_path::to_path("data_root", *data));
  r.standard_hud_layout =
      KELVO_TRY(publish::HudLayoutChoice::parse(request.find("hud_layout"))) == publish::HudLayout::Standard;
  // Both permissions stay off unless the request gives the boolean true. Null counts as absent,
  // but a text such as "true" is refused.
  r.allow_downgrade = KELVO_TRY(update_job_flag(request, "allow_downgrade", false));
  r.allow_unsigned = KELVO_TRY(update_job_flag(request, "allow_unsigned", false));
  // Unlike the two permissions, this one is on when the request leaves it out.
  r.relaunch = KELVO_TRY(update_job_flag(request, "relaunch", true));
  return r;
}

Result<abi::Job> start_job(std::string_view job, const JsonObject& request) {
  // Recovery branches off before the full parse, which would refuse a request that has no
  // source.path.
  if (job == "update_recover") {
    fs::path root = KELVO_TRY(update_job_package_root(request));
    // The data root the update was made with, when it was not the installation's own: the
    // rollback restores files only inside the roots the tool resolves, never a journal's.
    std::optional<fs::path> data_root;
    if (auto data = jobs::text_member(request, "data_root"); data && !data->empty())
      data_root = KELVO_TRY(kelvo_base::outside_path::to_path("data_root", *data));
    // The job runs without a log. Its body uses neither the sink nor the cancel token, so recovery
    // reports no stages of its own and does not stop half way on a cancel.
    return abi::Job::spawn_logged(std::nullopt, [root = std::move(root), data_root = std::move(data_root)](
                                                    const abi::EventSink&, const kelvo_base::CancelToken&) {
      return recover_installation(root, data_root);
    });
  }
  UpdateRequest parsed = KELVO_TRY(parse_update_request(request));
  std::optional<std::string> data_text;
  if (parsed.data_root) data_text = kelvo_base::os::path_to_utf8(*parsed.data_root);
  // The log has to be made before `parsed` is moved into one of the jobs below, because it still
  // reads the package root from it.
  auto log = jobs::job_log(std::string(job), data_text, parsed.package_root, nullptr);
  if (job == "update_plan") {
    return abi::Job::spawn_logged(std::move(log), [parsed = std::move(parsed)](const abi::EventSink&,
                                                                               const kelvo_base::CancelToken&)
                                      -> Result<JsonValue> { return JsonValue(KELVO_TRY(plan_only(parsed))); });
  }
  return abi::Job::spawn_logged(std::move(log), [parsed = std::move(parsed)](const abi::EventSink& sink,
                                                                             const kelvo_base::CancelToken& cancel)
                                    -> Result<JsonValue> {
    // Holding the sink by reference is enough, since update() calls `forward` only while this body
    // is running.
    auto forward = [&sink](std::string_view stage, std::string_view message) { sink.stage(stage, message); };
    return JsonValue(KELVO_TRY(update(parsed, forward, cancel)));
  });
}

}  // namespace kelvo_core::update
