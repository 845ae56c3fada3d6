/*
 * Answers a diagnostics request with one line of JSON. The request is parsed, the installation's
 * state, report, bundle plan, last run and last recovery are collected into one value, and that
 * value is turned into the answer. A bundle is written only when the request asks for one, from
 * the plan already collected. A failed parse, collection or write becomes an answer with the
 * status "failed" and an explanation, so callers must look at the status.
 */
#include "kelvo_core/diagnostics/diagnostics.hpp"

#include <chrono>
#include <filesystem>
#include <utility>

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_core/diagnostics/bundle_writer.hpp"
#include "kelvo_core/diagnostics/redactor.hpp"
#include "kelvo_core/enhancements/enhancements.hpp"
#include "kelvo_core/install/repair.hpp"
#include "kelvo_core/installation/inspect.hpp"
#include "kelvo_core/installation/inventory.hpp"
#include "kelvo_core/jobs/explain.hpp"

namespace kelvo_core::diagnostics {

namespace {

using kelvo_base::ErrorOperation;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;

// An operation the error already names is kept, as it is closer to the cause.
KelvoError with_default_operation(KelvoError error, ErrorOperation operation) {
  if (!error.operation) error.operation = operation;
  return error;
}

std::string failed_answer(const KelvoError& error) {
  return kelvo_base::legacy_json::compact_line_bytes(JsonValue(JsonObject{
      {"format", std::string(kAnswerFormat)}, {"status", "failed"}, {"explanation", explain::explain(error).to_value()}}));
}

}  // namespace

kelvo_base::Result<Diagnostics> collect(const inventory::InventoryRequest& request, const EnhancementLine& enhancements) {
  inventory::InventoryRequest unmeasured = request;
  // Switched off on a copy, whatever the caller asked for, so the caller's own request stays as it
  // was.
  unmeasured.sizes = false;
  // A failed inventory ends the collection, as everything below is built on it; a last recovery or
  // last run that is not there just leaves its optional empty.
  const inventory::Inventory inventory = KELVO_TRY(inventory::inventory_of(unmeasured));
  Sources sources = Sources::from_inventory(inventory);
  repair::RepairRequest inspection;
  inspection.package_root = request.package_root;
  inspection.data_root = request.data_root;
  inspection.android = request.target.android;
  const state::InstallationState state = state::inspect(inspection);
  const auto generated = std::chrono::system_clock::now();
  std::string text = report_text(sources, state, generated, inventory.activity.game_running, enhancements);
  BundlePlan plan = plan_bundle(sources, text);
  std::optional<Recovery> recovery = last_recovery(sources);
  std::optional<GameRun> run = last_game_run(sources);
  // The sources and the text are moved only here, after the plan, the recovery and the run have
  // been derived from them.
  return Diagnostics{std::move(sources), std::move(text), std::move(plan), std::move(recovery), std::move(run)};
}

JsonObject Diagnostics::to_value() const {
  const Redactor redactor = Redactor::standard(sources);
  // Filled only when there was a last run, that run gives a notice and the notice can be
  // explained. The "game_exit" key is in the answer either way, as "recovery" is.
  JsonValue game_exit;
  if (last_game_run)
    if (auto notice = game_exit_notice(sources, *last_game_run))
      if (auto explanation = explain::explain_value(*notice)) game_exit = explanation->to_value();
  JsonValue recovery_value;
  if (recovery) {
    // The stored reason may name a file of the installation; the answer shows it redacted like
    // every other text that leaves for a supporter.
    JsonValue notice = recovery_notice(*recovery);
    // Must come before the explanation, which is built from the notice and would otherwise carry
    // the unredacted reason.
    if (JsonValue* details = notice.as_object()->find("details"))
      if (const std::string* text = details->as_string()) *details = JsonValue(redactor.text(*text));
    if (auto explanation = explain::explain_value(notice)) recovery_value = explanation->to_value();
  }
  return JsonObject{
      {"format", std::string(kAnswerFormat)},
      {"status", "ok"},
      {"text", text},
      {"bundle_plan", bundle_plan.to_value()},
      {"last_game_run", last_game_run ? last_game_run->to_value() : JsonValue()},
      {"game_exit", std::move(game_exit)},
      {"recovery", std::move(recovery_value)},
      {"logs", JsonObject{{"game", redactor.text(inventory::lossy_text(sources.game_logs))},
                          {"kelvo", redactor.text(inventory::lossy_text(sources.kelvo_logs))}}},
  };
}

std::string diagnostics_bytes(std::string_view request) {
  // Supplies the usual source of the enhancements line; the other overload lets a caller pass its
  // own.
  return diagnostics_bytes(request, [](const std::filesystem::path& data_root) {
    return enhancements::diagnostics_line(data_root);
  });
}

std::string diagnostics_bytes(std::string_view request, const EnhancementLine& enhancements) {
  auto parsed = parse_request(request);
  if (!parsed) return failed_answer(parsed.error());
  auto collected = collect(parsed->inventory, enhancements);
  if (!collected) return failed_answer(with_default_operation(std::move(collected).error(), ErrorOperation::Inspect));
  JsonObject answer = collected->to_value();
  if (parsed->bundle) {
    auto written = write_bundle(collected->bundle_plan, parsed->bundle_path);
    // The answer collected so far is dropped when the bundle cannot be written: the caller gets
    // the failure alone, not a report with a missing bundle.
    if (!written) return failed_answer(written.error());
    kelvo_base::JsonArray members;
    for (const std::string& name : written->members) members.push_back(JsonValue(name));
    // Gives the path back as the request spelled it, not as it was parsed.
    answer.insert_or_assign("bundle", JsonObject{{"path", *parsed->bundle},
                                                 {"bytes", written->bytes},
                                                 {"members", std::move(members)}});
  }
  return kelvo_base::legacy_json::compact_line_bytes(JsonValue(std::move(answer)));
}

}  // namespace kelvo_core::diagnostics
