#pragma once
// The diagnostics request ("ostrelin_kelvo_diagnostics_v1") and its answer
// ("ostrelin_diagnostics_v1"): the redacted report of one installation, the support bundle's
// plan, the last game run with its notices, the log folders and, on request, the written
// bundle. Every failure becomes a "failed" answer, so answering never fails.
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/diagnostics/bundle_plan.hpp"
#include "kelvo_core/diagnostics/game_run.hpp"
#include "kelvo_core/diagnostics/report.hpp"
#include "kelvo_core/diagnostics/request.hpp"
#include "kelvo_core/diagnostics/sources.hpp"

namespace kelvo_core::inventory {
struct InventoryRequest;
}

namespace kelvo_core::diagnostics {

inline constexpr std::string_view kAnswerFormat = "ostrelin_diagnostics_v1";

struct Diagnostics {
  Sources sources;
  std::string text;
  BundlePlan bundle_plan;
  std::optional<Recovery> recovery;
  std::optional<GameRun> last_game_run;

  // The "ok" answer without "bundle".
  kelvo_base::JsonObject to_value() const;
};

kelvo_base::Result<Diagnostics> collect(const inventory::InventoryRequest& request, const EnhancementLine& enhancements);

// The answer's bytes: one JSON line in the line form.
std::string diagnostics_bytes(std::string_view request);
std::string diagnostics_bytes(std::string_view request, const EnhancementLine& enhancements);

}  // namespace kelvo_core::diagnostics
