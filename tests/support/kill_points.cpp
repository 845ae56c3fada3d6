/*
 * Stops a scenario at its kill points and lets a test inspect what each stop leaves behind. In the
 * child, arm() installs a hook that prints the points reached and ends the process at the chosen
 * index. In the parent, run_matrix_at() first runs the child to its end to learn the points, then
 * for each selected index prepares afresh, runs the child again and calls the check. ScratchDir,
 * SavedFolders and the tree functions give a test a place to work, a way to restore the starting
 * state and a form to compare folders in.
 */
#include "support/kill_points.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/os/files.hpp"
#include "support/child_process.hpp"
#include "support/remove_all.hpp"
#include "support/temp_dir.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <unistd.h>
#endif

namespace kelvo_test::kill_points {

namespace {

constexpr std::string_view kRunToEnd = "--run-to-end";
constexpr std::string_view kStopAt = "--stop-at=";
constexpr std::string_view kPointPrefix = "point ";

// Child state: the number of points reached so far and the one to stop at.
std::size_t reached_points = 0;
std::optional<std::size_t> stop_point;

void on_point(std::string_view name) {
  std::string line(kPointPrefix);
  line += name;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed per point, so the parent has the line even if the process dies right after.
  std::fflush(stdout);
  // Compared before counting, so indexes start at 0: --stop-at=2 prints three points and dies at
  // the third.
  if (stop_point && reached_points == *stop_point) stop_now();
  ++reached_points;
}

}  // namespace

bool arm(std::string_view mode) {
  if (mode == kRunToEnd) {
    stop_point.reset();
  } else if (mode.starts_with(kStopAt)) {
    std::size_t n = 0;
    const std::string_view digits = mode.substr(kStopAt.size());
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Rejects an empty number, an overflowing one and trailing characters, as in "12x".
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    stop_point = n;
  } else {
    return false;
  }
  reached_points = 0;
  kelvo_base::kill_point::set_hook(&on_point);
  return true;
}

// Ends the process without destructors or exit handlers, as a crash would; stdout is flushed by
// hand because buffered lines would be lost.
void stop_now() {
  std::fflush(stdout);
#ifdef _WIN32
  TerminateProcess(GetCurrentProcess(), kStoppedExit);
#else
  ::kill(::getpid(), SIGKILL);
#endif
  for (;;) {
  }
}

ChildRun run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                   std::optional<std::size_t> stop_at) {
  std::vector<std::string> full;
  full.push_back(stop_at ? std::string(kStopAt) + std::to_string(*stop_at) : std::string(kRunToEnd));
  full.insert(full.end(), args.begin(), args.end());
  ChildProcess child = ChildProcess::start(program, full);
  child.close_stdin();
  ChildRun run;
  // Output is read to the first empty result before waiting, since a child blocked on a full pipe
  // could not exit.
  for (std::string line = child.read_line(); !line.empty(); line = child.read_line()) {
    if (line.starts_with(kPointPrefix)) {
      run.points.push_back(line.substr(kPointPrefix.size()));
    } else {
      run.lines.push_back(std::move(line));
    }
  }
  run.exit_code = child.wait();
  return run;
}

Matrix run_matrix_at(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::function<void()>& prepare,
                     const std::function<void(std::size_t, const std::vector<std::string>&)>& check,
                     const std::function<bool(std::size_t, const std::string&)>& stop_here) {
  Matrix matrix;
  prepare();
  ChildRun whole = run_child(program, args, std::nullopt);
  ++matrix.runs;
  // Without a successful run there is no list of points to stop at; the failure is reported with
  // the child's other output.
  if (whole.exit_code != 0 || whole.points.empty()) {
    std::string said;
    for (const std::string& l : whole.lines) said += "\n  " + l;
    ADD_FAILURE() << "the scenario did not run to its end (exit code " << whole.exit_code << ", "
                  << whole.points.size() << " points):" << said;
    return matrix;
  }
  matrix.points = whole.points;
  for (std::size_t i = 0; i < matrix.points.size(); ++i) {
    if (!stop_here(i, matrix.points[i])) continue;
    prepare();
    ChildRun stopped = run_child(program, args, i);
    ++matrix.runs;
    // All three must hold: the stop exit code, i + 1 points printed and the same last name. A
    // child that ended anywhere else is reported and its state is not checked.
    const bool stopped_there = stopped.exit_code == kStoppedExit && stopped.points.size() == i + 1 &&
                               stopped.points.back() == matrix.points[i];
    if (!stopped_there) {
      ADD_FAILURE() << "the child did not stop at point " << i << " (" << matrix.points[i] << "): exit code "
                    << stopped.exit_code << ", last point "
                    << (stopped.points.empty() ? std::string("none") : stopped.points.back());
      continue;
    }
    ++matrix.stopped;
    SCOPED_TRACE("stopped at point " + std::to_string(i) + ": " + matrix.points[i]);
    check(i, matrix.points);
  }
  return matrix;
}

Matrix run_matrix(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const std::function<void()>& prepare,
                  const std::function<void(std::size_t, const std::vector<std::string>&)>& check,
                  std::string_view first_point, std::size_t every) {
  // The first stop is found on the run to the end; the predicate is asked in index order.
  std::optional<std::size_t> first;
  // An interval of 0 would divide by zero below, so it counts as 1.
  const std::size_t step = std::max<std::size_t>(every, 1);
  Matrix matrix = run_matrix_at(program, args, prepare, check, [&](std::size_t i, const std::string& name) {
    if (!first) {
      if (!first_point.empty() && name != first_point) return false;
      first = i;
    }
    // With the first stop at 3 and an interval of 4, the child is stopped at 3, 7, 11 and so on.
    return (i - *first) % step == 0;
  });
  // An empty list means the first run failed, which is already reported.
  if (!first_point.empty() && !first && !matrix.points.empty())
    ADD_FAILURE() << "the scenario never reached " << first_point;
  return matrix;
}

ScratchDir::ScratchDir() {
  std::error_code ec;
#ifdef _WIN32
  const std::filesystem::path shm = running_under_wine() ? std::filesystem::path(L"Z:\\dev\\shm") : std::filesystem::path();
#else
  const std::filesystem::path shm = "/dev/shm";
#endif
  const std::filesystem::path base =
      !shm.empty() && std::filesystem::is_directory(shm, ec) ? shm : std::filesystem::temp_directory_path();
  static std::atomic<unsigned> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path p = base / ("kelvo-scratch-" + std::to_string(kelvo_base::os::current_pid()) + "-" +
                                      std::to_string(stamp) + "-" + std::to_string(counter++));
    // False when the name is taken or cannot be made; the next attempt has a new counter value.
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a scratch folder under " + kelvo_base::os::path_to_utf8(base));
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  kelvo_test::remove_all(path_, ec);
}

namespace {

constexpr auto kWholeCopy = std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks;

std::filesystem::path saved_copy(const std::filesystem::path& keep_in, std::size_t index) {
  return keep_in / std::to_string(index);
}

}  // namespace

SavedFolders::SavedFolders(std::vector<std::filesystem::path> folders, std::filesystem::path keep_in)
    : folders_(std::move(folders)), keep_in_(std::move(keep_in)) {
  std::filesystem::create_directory(keep_in_);
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling one still counts as present. A
    // missing folder gets no copy, which put_back() takes as a folder to leave removed.
    if (std::filesystem::exists(std::filesystem::symlink_status(folders_[i], ec)))
      std::filesystem::copy(folders_[i], saved_copy(keep_in_, i), kWholeCopy);
  }
}

SavedFolders::~SavedFolders() {
  std::error_code ec;
  kelvo_test::remove_all(keep_in_, ec);
}

void SavedFolders::put_back() const {
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    // Removed first so that entries the scenario added do not survive the copy.
    kelvo_test::remove_all(folders_[i]);
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(saved_copy(keep_in_, i), ec)))
      std::filesystem::copy(saved_copy(keep_in_, i), folders_[i], kWholeCopy);
  }
}

std::map<std::string, std::string> tree(const std::filesystem::path& root) { return tree(root, {}); }

std::map<std::string, std::string> tree(const std::filesystem::path& root,
                                        const std::function<bool(const std::string& path)>& leave_out) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A missing root gives an empty map, and an error while walking ends the walk with what was read
  // so far.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string name = kelvo_base::os::path_to_utf8(it->path().lexically_relative(root));
    for (char& c : name)
      if (c == '\\') c = '/';
    // Skips this entry only: the walk still enters a left-out folder and asks about its contents
    // by their own paths.
    if (leave_out && leave_out(name)) continue;
    std::error_code kind;
    out[name] = it->is_directory(kind) ? std::string("<folder>") : read_file(it->path());
  }
  return out;
}

std::string tree_sha256(const std::filesystem::path& root) {
  std::string listing;
  for (const auto& [path, bytes] : tree(root)) {
    listing += path;
    // The separators keep path "a" with bytes "bc" apart from "ab" with "c"; the map's sorted
    // order makes the digest independent of the order the system lists entries in.
    listing += '\0';
    listing += bytes;
    listing += '\0';
  }
  return kelvo_base::hashing::sha256_hex(listing);
}

}  // namespace kelvo_test::kill_points
