#pragma once
// The repair, refresh and rebuild jobs: an installation repaired, refreshed or its prepared
// assets rebuilt in place, their stages turned into the protocol's public stage events. Their
// results carry "config_changes" of their own.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/install/publish.hpp"
#include "kelvo_core/jobs/request.hpp"

namespace kelvo_core::abi {
class EventSink;
}

namespace kelvo_core::jobs {

struct MaintenanceJob {
  std::filesystem::path package_root;
  std::optional<std::string> data_root;
  bool repair = false;  // true for "repair", false for "refresh"
  publish::HudLayout hud_layout = publish::HudLayout::Keep;
  bool allow_downgrade = false;  // a refresh only

  // `job` is "repair" or "refresh". Reads "allow_downgrade" (a boolean, refresh only),
  // "data_root", the package root, "android" and "hud_layout", in that order.
  static Result<MaintenanceJob> parse(std::string_view job, const JsonObject& request);
  // The repair or the refresh with the desktop services; its result or error is the job's.
  static Result<JsonValue> run(MaintenanceJob job, const abi::EventSink& sink, const kelvo_base::CancelToken& cancel);
};

// "rebuild_prepared_assets": the prepared assets rebuilt through a repair that keeps the HUD
// layout. Its log is named "rebuild".
struct RebuildJob {
  std::filesystem::path package_root;
  std::optional<std::string> data_root;

  // Reads "data_root", the package root and "android", in that order.
  static Result<RebuildJob> parse(const JsonObject& request);
  // The rebuild with the desktop services; its result or error is the job's.
  static Result<JsonValue> run(RebuildJob job, const abi::EventSink& sink, const kelvo_base::CancelToken& cancel);
};

}  // namespace kelvo_core::jobs
