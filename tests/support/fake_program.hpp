#pragma once
// A copy of the fake outside program (tests/fakes/fake_runtime.cpp) in a test's own folder,
// with its scenario and what it recorded about its last start.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvo_test {

// What the fake wrote about its start; texts as UTF-8.
struct FakeRecord {
  std::uint32_t pid = 0;
  std::string cwd;
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=VALUE", in the order the child saw them
  bool has_env(const std::string& name) const;
};

// What a copy of the fake at `program`, whatever its name, recorded about its last start; none
// before it has written its record.
std::optional<FakeRecord> read_record(const std::filesystem::path& program);

// The built fake of that name: <build>/fakes/<name>, with ".exe" on Windows.
std::filesystem::path built_fake(const std::string& name);

class FakeProgram {
 public:
  // Copies the built fake into `folder` as `name` (".exe" added on Windows).
  FakeProgram(const std::filesystem::path& folder, const std::string& name,
              const std::string& fake = "fake_runtime");
  const std::filesystem::path& path() const { return path_; }
  // Replaces the scenario (see tests/fakes/fake_runtime.cpp for its steps).
  void scenario(const std::string& text) const;
  // Removes what the last start recorded, so the next start's record is its own.
  void forget() const;
  std::optional<FakeRecord> record() const;
  // The process id of the grandchild the last start recorded, waiting up to `wait` for the
  // record (it returns as soon as the record is there: the bound is for a machine at its
  // slowest, not a measure of speed). Zero looks once.
  std::optional<std::uint32_t> grandchild_pid(std::chrono::milliseconds wait = std::chrono::minutes(2)) const;

 private:
  std::filesystem::path path_;
};

// True once no process with this id runs, waiting for it to go (a killed process takes a moment
// to be torn down, especially under Wine, and longer on a loaded machine): up to two minutes,
// returning as soon as it is gone.
bool process_gone(std::uint32_t pid);

}  // namespace kelvo_test
