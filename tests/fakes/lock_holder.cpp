// Stands in for another process that works on an installation: another instance of the tool
// or the running game. It takes what its arguments name, prints "locked" (or "refused " and
// the error's message), then holds everything until its standard input closes.
//
//   lock_holder shared <lock file>      lock_holder exclusive <lock file>
//   lock_holder quiesce <root>          lock_holder hold-session <root>    (repair, refresh)
//   lock_holder game <root>             (the game: its session lock, exclusively)
//   lock_holder update <root>           (the update helper: the gate, exclusively, then the
//                                        installation and game session locks)
//   lock_holder update-gate <root>      (the update helper while the new tool's engine runs:
//                                        the gate alone, exclusively)
//   lock_holder activation <root>       (an install's activation: the installation lock)
// More than one path may follow the verb: each is taken in turn, and one line answers for all.
// Each verb that names a root takes its locks through the same call as the program it stands
// for, so the files are those that program would hold.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#include "kelvo_core/install/transaction.hpp"
#include "kelvo_core/installation/session.hpp"
#include "kelvo_core/installation/update_gate.hpp"

namespace {

using namespace kelvo_core;
// The gate first, so that it is released last, as the update helper releases it.
using UpdateHeld = std::pair<lock::KernelLock, session::Quiescence>;
using Held = std::variant<std::monostate, lock::KernelLock, session::Quiescence, session::SessionHold, UpdateHeld>;

// The update helper's locks, taken as its transaction takes them (without its retries).
kelvo_base::Result<UpdateHeld> take_update(const std::filesystem::path& root) {
  auto gate = update_gate::take_for_update(root);
  if (!gate) return kelvo_base::fail(std::move(gate).error());
  auto quiet = session::quiesce_locks(root, kelvo_base::ErrorOperation::Update);
  if (!quiet) return kelvo_base::fail(std::move(quiet).error());
  return UpdateHeld(std::move(*gate), std::move(*quiet));
}

template <class T>
Held held_or_refusal(kelvo_base::Result<T> r, std::string& refusal) {
  if (!r) {
    refusal = r.error().message;
    return {};
  }
  return Held(std::move(*r));
}

// What the verb names, taken on one root or lock file; an empty `refusal` on success.
Held take(const std::string& verb, const std::filesystem::path& path, std::string& refusal) {
  if (verb == "shared") return held_or_refusal(lock::acquire_shared(path), refusal);
  if (verb == "exclusive") return held_or_refusal(lock::acquire(path), refusal);
  if (verb == "quiesce") return held_or_refusal(session::quiesce(path, kelvo_base::ErrorOperation::Install), refusal);
  if (verb == "hold-session")
    return held_or_refusal(session::hold_game_session(path, kelvo_base::ErrorOperation::Repair), refusal);
  if (verb == "game") {
    std::filesystem::create_directories(session::session_lock_path(path).parent_path());
    return held_or_refusal(lock::acquire(session::session_lock_path(path)), refusal);
  }
  if (verb == "update") return held_or_refusal(take_update(path), refusal);
  if (verb == "update-gate") return held_or_refusal(update_gate::take_for_update(path), refusal);
  if (verb == "activation") return held_or_refusal(transaction::installation_lock(path), refusal);
  refusal = "unknown verb " + verb;
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: lock_holder <shared|exclusive|quiesce|hold-session|game|update|update-gate|activation> <path>...\n";
    return 2;
  }
  const std::string verb = argv[1];
#ifdef _WIN32
  // The wide command line: narrow arguments would pass through the ANSI code page.
  int wargc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  auto path_at = [&](int i) { return std::filesystem::path(wargv[i]); };
#else
  auto path_at = [&](int i) { return std::filesystem::path(argv[i]); };
#endif
  // One line for all the paths: "locked" once every one is taken.
  std::vector<Held> held;
  for (int i = 2; i < argc; ++i) {
    std::string refusal;
    held.push_back(take(verb, path_at(i), refusal));
    if (!refusal.empty()) {
      std::cout << "refused " << refusal << std::endl;
      return 1;
    }
  }
  std::cout << "locked" << std::endl;
  // Hold until the test closes our standard input.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
