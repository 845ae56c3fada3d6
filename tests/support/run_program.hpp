#pragma once
// Test-only: runs a program to its end from an argument list (never through a shell), with
// the given bytes on its standard input, and returns what it wrote and its exit status.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_test {

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
  // The most memory the program held at once: its peak resident set, read while it runs (the
  // last few milliseconds before it ends may be missed); under Windows its peak working set.
  // 0 when the system does not tell.
  std::uint64_t peak_memory = 0;
  // The program was still running when the time given to it ran out, and was killed.
  bool timed_out = false;
};

// Throws std::runtime_error when the program cannot be started. The child inherits this
// process's environment (set variables with ScopedEnv first). With a time limit, a program
// that is still running when it has passed is killed and reported as timed out, so that a
// program that would wait for ever fails its test instead of hanging it.
ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::string& stdin_bytes = "",
                       std::chrono::milliseconds time_limit = std::chrono::milliseconds::zero());

// A program of the host by its name: found on PATH on Linux; under Wine the host's own in
// /usr/bin or /usr/local/bin, which Wine starts as a host program; none under Windows itself.
std::optional<std::filesystem::path> host_program(const std::string& name);

// A path of the build tree as this test program must name it (under Wine the host's root is
// drive Z:).
std::filesystem::path build_tree_path(const std::string& host_path);

// A program's standard error without the lines Wine itself adds there (those that begin with
// `note_prefix`); every other line is kept as it was written. Outside Wine the text unchanged.
std::string without_wine_notes(const std::string& err, std::string_view note_prefix = "NOTE: ");

}  // namespace kelvo_test
