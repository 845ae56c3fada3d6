#pragma once
// The installation lock (held by an instance of the tool while it changes an installation)
// and the game session lock (held by the running game, and by the tool while it changes
// what the game uses); the guards that changing operations hold, always taken in the order
// gate, installation lock, game session lock; and a report, taking nothing, of who works on
// an installation now.
//
// Whenever the tool itself holds the game session lock it also holds the instance marker
// shared, so that the tool holding the session lock is never taken for a running game.
#include <filesystem>
#include <functional>
#include <optional>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/installation/lock.hpp"
#include "kelvo_core/installation/update_gate.hpp"

namespace kelvo_core::session {

using kelvo_base::ErrorOperation;
using kelvo_base::KelvoError;
using kelvo_base::Result;

// Every lock below lies in the installation state folder of the activation root `root`
// (layout::state_folder), the same on every host.
std::filesystem::path installation_lock_path(const std::filesystem::path& root);
std::filesystem::path session_lock_path(const std::filesystem::path& root);
// The marker that every tool guard holding the game session lock holds shared.
std::filesystem::path instance_marker_path(const std::filesystem::path& root);
// Held shared by the tool for as long as a runtime it started runs (a query, a prebuild): such
// a process holds the runtime's file like the game does, and this lock tells it from the game.
std::filesystem::path runtime_query_lock_path(const std::filesystem::path& root);

// Held while saves, settings, mods or prepared data change. Releases the installation lock,
// then the game session lock (and the marker), then the gate.
class Quiescence {
 public:
  Quiescence(lock::KernelLock installation, lock::KernelLock session, lock::KernelLock marker,
             std::optional<update_gate::Gate> gate);
  Quiescence(Quiescence&&) noexcept = default;
  Quiescence& operator=(Quiescence&&) noexcept = default;
  ~Quiescence();
  bool has_gate() const { return gate_.has_value(); }

 private:
  std::optional<lock::KernelLock> installation_;
  std::optional<lock::KernelLock> session_;
  std::optional<lock::KernelLock> marker_;
  std::optional<update_gate::Gate> gate_;
};

// Held by refresh and repair. Releases the gate, then the game session lock (and the marker).
class SessionHold {
 public:
  SessionHold(update_gate::Gate gate, lock::KernelLock session, lock::KernelLock marker);
  SessionHold(SessionHold&&) noexcept = default;
  SessionHold& operator=(SessionHold&&) noexcept = default;
  ~SessionHold();

 private:
  std::optional<update_gate::Gate> gate_;
  std::optional<lock::KernelLock> session_;
  std::optional<lock::KernelLock> marker_;
};

// Who works on an installation now, as other handles' locks show it.
struct Activity {
  bool game_running = false;   // the game holds the game session lock
  bool kelvo_running = false;  // another instance of the tool holds the installation
  std::filesystem::path session_lock;  // for the messages
  std::filesystem::path kelvo_lock;    // the lock that showed the other instance

  // Why the installation is busy, or none. The game wins when both are set.
  std::optional<KelvoError> busy_error(ErrorOperation operation) const;

  // {"game_running": ..., "kelvo_running": ...}
  kelvo_base::JsonValue to_value() const;
  // to_value, with "explanation" when busy: the explanation document that `explain` (the
  // explanation module's) gives for busy_error.
  kelvo_base::JsonValue to_value_for(
      ErrorOperation operation, const std::function<kelvo_base::JsonObject(const KelvoError&)>& explain) const;
};

Result<Quiescence> quiesce(const std::filesystem::path& root, ErrorOperation operation);
Result<Quiescence> quiesce_locks(const std::filesystem::path& root, ErrorOperation operation);
Result<SessionHold> hold_game_session(const std::filesystem::path& root, ErrorOperation operation);
// Probes the locks; never fails, creates nothing and holds nothing.
Activity activity(const std::filesystem::path& root);

KelvoError game_running_error(const std::filesystem::path& session_lock, ErrorOperation operation);
KelvoError kelvo_running_error(const std::filesystem::path& lock, ErrorOperation operation);

}  // namespace kelvo_core::session
