#pragma once
// The activation transaction: the six files that decide what the runtime starts (title plugin
// or Android title file, launch profile, active-title file, the prepared title's state file,
// "Ostrelin.json" and "topscreen_ui.json") are replaced all or nothing, also across a crash.
//
// Before the first target changes, every existing target is copied aside durably and a
// journal names each target with the digest of its copy (null for a target that did not
// exist). The journal's presence alone means "not committed": the body's failure puts the
// targets back at once, and a journal left by a killed process is undone by the next
// activation of the same targets, or on request by repair and the update recovery.
#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_core/install/records.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/installation/lock.hpp"

namespace kelvo_core::transaction {

using kelvo_base::Result;
using kelvo_base::Status;

inline constexpr std::size_t kActivationTargetCount = 6;
using ActivationTargets = std::array<std::filesystem::path, kActivationTargetCount>;

// Creates the installation state folder when missing and takes ".kelvo-activation.lock" in it
// exclusively, without waiting: another handle, in this process or another, gives Busy.
Result<lock::KernelLock> installation_lock(const std::filesystem::path& root);

// Undoes an interrupted activation under the installation lock. Every journaled target must
// lie inside one of `roots`. True when a journal was found and undone, false when there was
// none.
Result<bool> recover_interrupted(const std::filesystem::path& root, std::span<const std::filesystem::path> roots);

// Puts the targets back from one journal and deletes it. Every entry and backup is checked
// before the first target changes; a target that already holds its backup's bytes is left
// alone, so a restore can be repeated. The backups stay for the caller to delete.
Status restore(const std::filesystem::path& journal, std::span<const std::filesystem::path> targets);

// Copies through a temporary beside the destination (`temp_prefix` + 6 random letters or
// digits), flushed and renamed over it, then flushes the folder. On failure the destination
// is untouched and the temporary is gone.
Status copy_synced(const std::filesystem::path& source, const std::filesystem::path& destination,
                   std::string_view temp_prefix = ".activation-");

// Removes the temporaries that stopped writes left in the installation's state folder and its
// activation folder (".XXXXXX.tmp", ".activation-XXXXXX"), unless the game runs. Every other
// writer there holds the installation lock: only for a caller that holds it.
void remove_stopped_writes(const std::filesystem::path& root);

// SHA-256 of a file as 64 lowercase hex digits.
Result<std::string> file_digest(const std::filesystem::path& path);

// Asked once the installation lock is held and before anything is written, an interrupted
// activation's undoing included; its error ends the transaction with nothing changed. What it
// checks cannot change before the commit when every other writer of it holds the same lock.
using Admission = std::function<Status()>;

namespace detail {
Status run_activation(const std::filesystem::path& root, const ActivationTargets& targets, const Admission& admit,
                      const std::function<Status()>& body);
}  // namespace detail

// Runs `body` (a callable returning a Result) as the activation of `targets` under the
// installation lock of root/"data", once `admit` (when given) lets it, and returns its value
// or the first error. A failing body has its targets put back and its own error returned; an
// exception thrown by the body is let through once the targets are put back. When the
// committed journal cannot be removed, that error replaces the body's value.
template <class Body>
std::invoke_result_t<Body&> activation_transaction(const std::filesystem::path& root, const ActivationTargets& targets,
                                                   const Admission& admit, Body&& body) {
  using Outcome = std::invoke_result_t<Body&>;
  std::optional<Outcome> outcome;
  Status run = detail::run_activation(root, targets, admit, [&]() -> Status {
    outcome.emplace(body());
    if (outcome->has_value()) return {};
    return kelvo_base::fail(outcome->error());
  });
  if (!run) return kelvo_base::fail(std::move(run).error());
  return std::move(*outcome);
}

template <class Body>
std::invoke_result_t<Body&> activation_transaction(const std::filesystem::path& root, const ActivationTargets& targets,
                                                   Body&& body) {
  return activation_transaction(root, targets, Admission(), std::forward<Body>(body));
}

}  // namespace kelvo_core::transaction
