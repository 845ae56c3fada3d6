#include "kelvo_core/jobs/jobs.hpp"

#include <array>

namespace kelvo_core::jobs {
namespace {

using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

// Every job this build runs, in the capability document's order: "spool_copy",
// "rom_identify", "rom_recognize", "install", "game_language", the data actions ("data_plan"
// to "remove_prepared_game"), "rebuild_prepared_assets", "refresh", "repair",
// "hud_layout_preview", the update jobs, the interface-pack jobs and the enhancement jobs.
// A job is listed here when its starter is wired in, so the document never offers a job
// that the dispatcher refuses.
constexpr std::array<std::string_view, 0> kJobNames = {};

}  // namespace

std::span<const std::string_view> job_names() { return kJobNames; }

JsonValue capabilities() {
  JsonArray jobs;
  for (std::string_view name : kJobNames) jobs.emplace_back(name);
  JsonObject doc;
  doc.append_new("format", "ostrelin_kelvo_capabilities_v1");
  doc.append_new("abi_version", kAbiVersion);
  doc.append_new("engine_version", "0.1.0");
  doc.append_new("target", "x86_64-w64-windows-gnu");
  doc.append_new("input_formats", JsonArray{"3ds", "cci", "extracted_directory"});
  doc.append_new("encrypted_input", false);
  doc.append_new("jobs", std::move(jobs));
  doc.append_new("queries", JsonArray{"inspect", "explain"});
  return doc;
}

}  // namespace kelvo_core::jobs
