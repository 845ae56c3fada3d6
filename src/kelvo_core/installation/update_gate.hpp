#pragma once
// The update gate keeps package updates and ordinary changes of an installation apart:
// every changing operation holds it shared, an update holds it exclusively, and while an
// interrupted update's journal exists ordinary changes are refused. The update's own engine
// runs pass it by naming the journal's id in OSTRELIN_KELVO_UPDATE_JOURNAL.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "kelvo_base/error.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/installation/lock.hpp"

namespace kelvo_base::os {
class EnvLookup;
}

namespace kelvo_core::update_gate {

// The most an update's own documents (the proposal, the journal, the result) are read to. They
// list up to 20,000 changes of paths up to 400 bytes, so the common document limit is too
// close to the largest valid one.
inline constexpr std::uint64_t kUpdateDocumentLimit = std::uint64_t{64} << 20;

using kelvo_base::ErrorOperation;
using kelvo_base::KelvoError;
using kelvo_base::Result;
// Every path below lies in the installation state folder of the activation root
// (layout::state_folder) or, for the update's own files, in the root itself.
std::filesystem::path gate_path(const std::filesystem::path& root);
std::filesystem::path update_directory(const std::filesystem::path& root);
std::filesystem::path journal_path(const std::filesystem::path& root);

// Whether an update journal exists (an update runs or was interrupted).
bool pending(const std::filesystem::path& root);
// Whether another handle holds the gate exclusively: an update runs.
bool held(const std::filesystem::path& root);

// Whether this process is an engine run of the update whose journal lies in the root: the
// variable OSTRELIN_KELVO_UPDATE_JOURNAL names the journal's "id" and its "state" is
// "rebinding" or "validating". The environment is the process's unless one is given.
bool delegated(const std::filesystem::path& root);
bool delegated(const std::filesystem::path& root, const kelvo_base::os::EnvLookup& env);

// The guard of an ordinary changing operation: a shared lock on the gate, or nothing for a
// delegated engine run. Discarding it releases the lock.
class Gate {
 public:
  Gate() = default;
  explicit Gate(lock::KernelLock held) : lock_(std::move(held)) {}
  bool holds_lock() const { return lock_.has_value(); }

 private:
  std::optional<lock::KernelLock> lock_;
};

// Enters the gate for the caller's operation, which every error carries.
Result<Gate> enter(const std::filesystem::path& root, ErrorOperation operation);
Result<Gate> enter(const std::filesystem::path& root, ErrorOperation operation, const kelvo_base::os::EnvLookup& env);

// The gate taken exclusively for an update.
Result<lock::KernelLock> take_for_update(const std::filesystem::path& root);

KelvoError in_progress(const std::filesystem::path& path, ErrorOperation operation);
KelvoError interrupted(const std::filesystem::path& path, ErrorOperation operation);

}  // namespace kelvo_core::update_gate
