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
  // The program, with all it started, did nothing for the whole time limit, and was killed.
  bool timed_out = false;
};

// Throws std::runtime_error when the program cannot be started. The child inherits this
// process's environment (set variables with ScopedEnv first). A time limit bounds how long the
// program may stand still, not how long it may run: once the program and every process it
// started (its process group and descendants on Linux, its job on Windows) together used no
// processor time, read and wrote nothing and grew no output for the whole limit, they are
// killed and the run is reported as timed out, so that a program that would wait for ever
// (on a FIFO, a lock, a file system that does not answer) fails its test instead of hanging
// it, while one that keeps working is waited for however busy the machine is.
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
