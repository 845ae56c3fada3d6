/*
 * Places a built fake under a chosen name and folder, and talks to it through files named after
 * the copy: a scenario is written for it, and its record and its grandchild's process id are read
 * back. A test that runs the same copy again calls forget() in between, or it could read the
 * earlier run's files. The waiting functions poll every 10 ms against a steady clock.
 */
#include "support/fake_program.hpp"

#include <chrono>
#include <thread>

#include "kelvo_base/os/process.hpp"
#include "support/build_tree.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_test {

namespace {

#ifdef _WIN32
constexpr const char* kExe = ".exe";
#else
constexpr const char* kExe = "";
#endif

// Undoes the escapes that keep a value on one line: \n and \r become the control characters, any
// other escaped character stands for itself, and a lone backslash at the end is kept.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char c = s[++i];
      out.push_back(c == 'n' ? '\n' : c == 'r' ? '\r' : c);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Appends to the whole file name instead of replacing its extension: fake.exe gives
// fake.exe.record.
std::filesystem::path with_suffix(const std::filesystem::path& p, const std::string& suffix) {
  std::filesystem::path out = p;
  out += suffix;
  return out;
}

}  // namespace

bool FakeRecord::has_env(const std::string& name) const {
  for (const auto& e : env) {
    // The = is compared too, so PATH does not match PATHEXT=.EXE.
    if (e.compare(0, name.size() + 1, name + "=") == 0) return true;
  }
  return false;
}

std::filesystem::path built_fake(const std::string& name) {
  return std::filesystem::path(binary_dir()) / "fakes" / (name + kExe);
}

FakeProgram::FakeProgram(const std::filesystem::path& folder, const std::string& name, const std::string& fake) {
  std::filesystem::create_directories(folder);
  path_ = folder / (name + kExe);
  std::filesystem::copy_file(built_fake(fake), path_, std::filesystem::copy_options::overwrite_existing);
}

void FakeProgram::scenario(const std::string& text) const { write_file(with_suffix(path_, ".scenario"), text); }

void FakeProgram::forget() const {
  // A file that is missing or cannot be removed is passed over without an exception.
  std::error_code ec;
  std::filesystem::remove(with_suffix(path_, ".record"), ec);
  std::filesystem::remove(with_suffix(path_, ".grandchild"), ec);
}

std::optional<FakeRecord> FakeProgram::record() const { return read_record(path_); }

std::optional<FakeRecord> read_record(const std::filesystem::path& program) {
  std::error_code ec;
  const auto file = with_suffix(program, ".record");
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  const std::string text = read_file(file);
  // A record is never empty; an empty read is a file that could not be opened yet (on
  // Windows the fake's rename can still hold it for a moment), so there is no record yet.
  if (text.empty()) return std::nullopt;
  FakeRecord r;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // Only the first space separates: "arg a b" gives the value "a b", and a line with no space
    // has an empty value.
    const auto sp = line.find(' ');
    const std::string key = line.substr(0, sp);
    const std::string value = sp == std::string::npos ? "" : unescape(line.substr(sp + 1));
    if (key == "pid") r.pid = static_cast<std::uint32_t>(std::stoul(value));
    else if (key == "cwd") r.cwd = value;
    else if (key == "arg") r.args.push_back(value);
    else if (key == "env") r.env.push_back(value);
  }
  return r;
}

std::optional<std::uint32_t> FakeProgram::grandchild_pid(std::chrono::milliseconds wait) const {
  const auto file = with_suffix(path_, ".grandchild");
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
      const std::string text = read_file(file);
      // An empty file counts as not written yet and is polled again.
      if (!text.empty()) return static_cast<std::uint32_t>(std::stoul(text));
    }
    // Checked after the file, so a wait of zero still looks once.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// True as soon as the process is no longer running, false if it still runs after two minutes.
bool process_gone(std::uint32_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (;;) {
    if (!kelvo_base::os::process_running(pid)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kelvo_test
