#pragma once
// The journaled package swap of the update helper: the gate and the locks taken, the preflight,
// the journal, the swap, the two engine runs of the new tool, and the commit, or the rollback on
// any failure once the journal exists.
#include <chrono>
#include <variant>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_core::update_helper {

// How an update ended.
struct UpdateOutcome {
  // Refused before the journal was written; the installation's files are unchanged.
  struct Refused {
    kelvo_base::KelvoError error;
  };
  // The result document that ends the update ("updated" or "rolled_back"), already written.
  struct Completed {
    kelvo_base::JsonValue result;
  };
  // The update failed after the journal and its rollback failed too; the rollback's error.
  struct Failed {
    kelvo_base::KelvoError error;
  };
  std::variant<Refused, Completed, Failed> value;
};

inline constexpr std::string_view kInterruptedUpdate =
    "An update was interrupted; open Kelvo to finish or undo it before changing this installation";
inline constexpr std::string_view kNoRebind = "The update proposal has no rebind command";
inline constexpr std::string_view kNoValidate = "The update proposal has no validation command";
inline constexpr std::string_view kDowngradeUnconfirmed =
    "The prepared game was made with a newer version; confirm the downgrade";

// How long a busy update gate, and then busy installation and game session locks, are waited
// for (asking again every 250 ms) before the update is refused.
struct BusyWaits {
  std::chrono::milliseconds gate{30000};
  std::chrono::milliseconds locks{10000};
};

UpdateOutcome run_update(const kelvo_base::JsonObject& proposal, const BusyWaits& waits = {});

}  // namespace kelvo_core::update_helper
