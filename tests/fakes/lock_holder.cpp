// Stands in for another process that works on an installation: another instance of the tool
// or the running game. It takes what its arguments name, prints "locked" (or "refused " and
// the error's message), then holds everything until its standard input closes.
//
//   lock_holder shared <lock file>      lock_holder exclusive <lock file>
//   lock_holder quiesce <root>          lock_holder hold-session <root>
//   lock_holder game <root>             (the game: its session lock, exclusively)
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <variant>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#include "kelvo_core/installation/session.hpp"

namespace {

using namespace kelvo_core;
using Held = std::variant<std::monostate, lock::KernelLock, session::Quiescence, session::SessionHold>;

template <class T>
bool report(kelvo_base::Result<T> r, Held& held) {
  if (!r) {
    std::cout << "refused " << r.error().message << std::endl;
    return false;
  }
  held = std::move(*r);
  std::cout << "locked" << std::endl;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: lock_holder <shared|exclusive|quiesce|hold-session|game> <path>\n";
    return 2;
  }
  const std::string verb = argv[1];
#ifdef _WIN32
  // The wide command line: narrow arguments would pass through the ANSI code page.
  int wargc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  const std::filesystem::path path = wargv[2];
#else
  const std::filesystem::path path = argv[2];
#endif
  const auto host = layout::current_host();
  const auto op = kelvo_base::ErrorOperation::Install;
  Held held;
  bool ok;
  if (verb == "shared") {
    ok = report(lock::acquire_shared(path), held);
  } else if (verb == "exclusive") {
    ok = report(lock::acquire(path), held);
  } else if (verb == "quiesce") {
    ok = report(session::quiesce(path, host, op), held);
  } else if (verb == "hold-session") {
    ok = report(session::hold_game_session(path, host, op), held);
  } else if (verb == "game") {
    std::filesystem::create_directories(session::session_lock_path(path, host).parent_path());
    ok = report(lock::acquire(session::session_lock_path(path, host)), held);
  } else {
    std::cerr << "unknown verb " << verb << "\n";
    return 2;
  }
  if (!ok) return 1;
  // Hold until the test closes our standard input.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
