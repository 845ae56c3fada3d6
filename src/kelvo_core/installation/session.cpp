/*
 * Takes and probes the lock files that keep instances of the tool and the running game apart in
 * one installation. The functions that return a guard share two helpers: take_locks takes the
 * installation lock and goes on to take_session, which takes the shared marker and then the
 * exclusive game session lock. A step that fails returns at once, and what was taken before it
 * sits in locals that are released on the way out, so a caller gets the whole set or an error.
 * activity looks at the same files without keeping a lock.
 */
#include "kelvo_core/installation/session.hpp"

#include "kelvo_core/installation/path_text.hpp"

namespace kelvo_core::session {

namespace fs = std::filesystem;
using installation_detail::display;
using installation_detail::with_default_operation;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorReason;
using kelvo_base::fail;

namespace {

// Holds the session lock and the marker. The installation lock and the runtime query lock lie
// beside it, directly in the state folder.
fs::path activation_folder(const fs::path& root) {
  return layout::state_folder(root) / ".kelvo-activation";
}

// Has to come before take_session, whose two lock files lie in this folder; take_locks and
// hold_game_session both call it first.
Result<void> create_activation_folder(const fs::path& root, ErrorOperation operation) {
  const fs::path folder = activation_folder(root);
  auto made = installation_detail::create_own_folder(root, folder);
  if (!made) {
    return fail(KelvoError::io("Cannot create " + display(folder), std::move(made).error()).with_operation(operation));
  }
  return {};
}

struct SessionLocks {
  lock::KernelLock session;
  lock::KernelLock marker;
};

// The marker shared, then the game session lock exclusively. When the session lock is taken
// by someone else, the marker tells another instance of the tool from the game.
Result<SessionLocks> take_session(const fs::path& root, ErrorOperation operation) {
  // The marker comes first so that the tool does not hold the session lock unmarked even for a
  // moment, which activity would report as a running game.
  const fs::path marker_path = instance_marker_path(root);
  auto marker = lock::acquire_shared(marker_path);
  if (!marker) {
    if (marker.error().kind == ErrorKind::Busy) return fail(kelvo_running_error(marker_path, operation));
    return fail(with_default_operation(std::move(marker).error(), operation));
  }
  // An optional, so that the marker can be given up before the function returns.
  std::optional<lock::KernelLock> own_marker(std::move(*marker));
  const fs::path session_path = session_lock_path(root);
  auto session = lock::acquire(session_path);
  if (!session) {
    if (session.error().kind != ErrorKind::Busy) return fail(with_default_operation(std::move(session).error(), operation));
    own_marker.reset();  // our own share must not answer the probe
    // With the game alone, the marker is free by now and the error below names the game. An
    // instance inside quiesce still holds its own share, so the probe finds it.
    if (lock::is_held(marker_path)) return fail(kelvo_running_error(marker_path, operation));
    return fail(game_running_error(session_path, operation));
  }
  // Both members have the same type, so swapping them would compile; the order is session, then
  // marker.
  return SessionLocks{std::move(*session), std::move(*own_marker)};
}

struct HeldLocks {
  lock::KernelLock installation;
  SessionLocks session;
};

Result<HeldLocks> take_locks(const fs::path& root, ErrorOperation operation) {
  KELVO_TRY(create_activation_folder(root, operation));
  const fs::path installation_path = installation_lock_path(root);
  auto installation = lock::acquire(installation_path);
  if (!installation) {
    // Busy needs no second probe here, because the game does not take this lock.
    if (installation.error().kind == ErrorKind::Busy) return fail(kelvo_running_error(installation_path, operation));
    return fail(with_default_operation(std::move(installation).error(), operation));
  }
  // On failure the installation lock is released as this returns.
  SessionLocks session = KELVO_TRY(take_session(root, operation));
  return HeldLocks{std::move(*installation), std::move(session)};
}

}  // namespace

fs::path installation_lock_path(const fs::path& root) {
  return layout::state_folder(root) / ".kelvo-activation.lock";
}

fs::path session_lock_path(const fs::path& root) {
  return activation_folder(root) / "game-session.lock";
}

fs::path instance_marker_path(const fs::path& root) {
  return activation_folder(root) / "kelvo-instance.lock";
}

// None of the guards here takes this lock, and activity does not probe it.
fs::path runtime_query_lock_path(const fs::path& root) {
  return layout::state_folder(root) / ".kelvo-runtime-query.lock";
}

Quiescence::Quiescence(lock::KernelLock installation, lock::KernelLock session, lock::KernelLock marker,
                       std::optional<update_gate::Gate> gate)
    : installation_(std::move(installation)),
      session_(std::move(session)),
      marker_(std::move(marker)),
      gate_(std::move(gate)) {}

// Left to the compiler, the members would go in reverse order, gate first. The resets free the
// session lock before its marker, so it is not held unmarked, and leave the gate until the locks
// behind it are free.
Quiescence::~Quiescence() {
  installation_.reset();
  session_.reset();
  marker_.reset();
  gate_.reset();
}

SessionHold::SessionHold(update_gate::Gate gate, lock::KernelLock session, lock::KernelLock marker)
    : gate_(std::move(gate)), session_(std::move(session)), marker_(std::move(marker)) {}

// The gate goes first here, unlike in Quiescence. The explicit order still matters for the other
// two: by default the marker would go before the session lock.
SessionHold::~SessionHold() {
  gate_.reset();
  session_.reset();
  marker_.reset();
}

// Shares the kind Busy with kelvo_running_error; the reason is what tells callers the two apart.
KelvoError game_running_error(const fs::path& session_lock, ErrorOperation operation) {
  return KelvoError::make(ErrorKind::Busy,
                          "Ostrelin is running from this installation (session lock " + display(session_lock) + ")")
      .with_path(session_lock)
      .with_operation(operation)
      .with_reason(ErrorReason::GameRunning);
}

KelvoError kelvo_running_error(const fs::path& lock, ErrorOperation operation) {
  return KelvoError::make(ErrorKind::Busy, "Another Kelvo is using this installation (lock " + display(lock) + ")")
      .with_path(lock)
      .with_operation(operation)
      .with_reason(ErrorReason::KelvoRunning);
}

// Takes the same locks as quiesce without entering the gate, so has_gate is false on the result.
Result<Quiescence> quiesce_locks(const fs::path& root, ErrorOperation operation) {
  HeldLocks held = KELVO_TRY(take_locks(root, operation));
  return Quiescence(std::move(held.installation), std::move(held.session.session), std::move(held.session.marker),
                    std::nullopt);
}

// The gate is entered before a lock is touched. If take_locks then fails, the local gate is left
// on return and nothing stays held.
Result<Quiescence> quiesce(const fs::path& root, ErrorOperation operation) {
  update_gate::Gate gate = KELVO_TRY(update_gate::enter(root, operation));
  HeldLocks held = KELVO_TRY(take_locks(root, operation));
  return Quiescence(std::move(held.installation), std::move(held.session.session), std::move(held.session.marker),
                    std::move(gate));
}

// Leaves the installation lock alone, so a holder of that lock does not stop it by that alone. A
// concurrent quiesce still fails, since it needs the session lock exclusively.
Result<SessionHold> hold_game_session(const fs::path& root, ErrorOperation operation) {
  update_gate::Gate gate = KELVO_TRY(update_gate::enter(root, operation));
  KELVO_TRY(create_activation_folder(root, operation));
  SessionLocks locks = KELVO_TRY(take_session(root, operation));
  return SessionHold(std::move(gate), std::move(locks.session), std::move(locks.marker));
}

Activity activity(const fs::path& root) {
  Activity a;
  a.session_lock = session_lock_path(root);
  const fs::path marker = instance_marker_path(root);
  const fs::path installation = installation_lock_path(root);
  // Three probes one after another, not one atomic look: the answer may be stale once returned, so
  // an operation that changes something must take the locks itself.
  const bool session_held = lock::is_held(a.session_lock);
  const bool marker_held = lock::is_held(marker);
  const bool installation_held = lock::is_held(installation);
  // The tool holds the marker whenever it holds the session lock, and the game cannot hold
  // the session lock while the tool does: a held marker explains a held session lock.
  a.game_running = session_held && !marker_held;
  a.kelvo_running = installation_held || marker_held;
  // During another instance's quiesce this names the installation lock, during hold_game_session
  // the marker. With neither held it is the marker too, but busy_error reads it only when
  // kelvo_running is set.
  a.kelvo_lock = installation_held ? installation : marker;
  return a;
}

// Both flags can be set at once: an instance may hold the installation lock just before it finds
// the session lock taken by the game.
std::optional<KelvoError> Activity::busy_error(ErrorOperation operation) const {
  if (game_running) return game_running_error(session_lock, operation);
  if (kelvo_running) return kelvo_running_error(kelvo_lock, operation);
  return std::nullopt;
}

kelvo_base::JsonValue Activity::to_value() const {
  kelvo_base::JsonObject o;
  o.append_new("game_running", game_running);
  o.append_new("kelvo_running", kelvo_running);
  return o;
}

kelvo_base::JsonValue Activity::to_value_for(
    ErrorOperation operation, const std::function<kelvo_base::JsonObject(const KelvoError&)>& explain) const {
  kelvo_base::JsonValue v = to_value();
  if (auto e = busy_error(operation)) v.as_object()->append_new("explanation", explain(*e));
  return v;
}

}  // namespace kelvo_core::session
