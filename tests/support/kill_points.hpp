#pragma once
// Test-only crash testing of multi-step changes to the user's files. A scenario runs in a child
// program; the library's kill points (kelvo_base/kill_point.hpp) are armed there through their
// hook, so the child stops at once at a chosen point, as a killed process would: SIGKILL on
// POSIX, TerminateProcess on Windows. The driver learns a scenario's points from one run to
// the end, then runs it once stopped at each point and lets the test examine what was left.
//
// Child side: the driver passes the mode as the child's first argument; the child hands it to
// `arm` before it starts the scenario. Every point reached is printed as "point <name>".
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_test::kill_points {

// The exit code of a child stopped at a point, on both builds.
inline constexpr int kStoppedExit = 137;

// Installs the hook for the mode the driver gave: "--run-to-end" or "--stop-at=N" (stop at the
// N-th point reached, counted from 0). False for any other text.
bool arm(std::string_view mode);

// Ends this process at once, without unwinding or flushing anything but standard output.
[[noreturn]] void stop_now();

// Parent side.
struct ChildRun {
  std::vector<std::string> points;  // in the order the child reached them
  std::vector<std::string> lines;   // its other output lines
  int exit_code = -1;
};

// Runs the child to its end (`stop_at` none) or stopped at that point.
ChildRun run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                   std::optional<std::size_t> stop_at);

struct Matrix {
  std::vector<std::string> points;  // the scenario's points, in order
  std::size_t stopped = 0;          // the points the child was stopped at
  std::size_t runs = 0;             // child runs, the run to the end included
};

// `prepare` builds the starting tree before every run; the child must end with exit code 0
// when it runs to the end. After the run stopped at point i (which must stop exactly there),
// `check(i, points)` examines the tree, `points` being all the scenario's points. With
// `first_point` the child is stopped only from that point's first occurrence on (the points
// before it being another scenario's); with `every` above 1 only at every so many points from
// there. Failures are reported through GoogleTest.
Matrix run_matrix(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const std::function<void()>& prepare,
                  const std::function<void(std::size_t index, const std::vector<std::string>& points)>& check,
                  std::string_view first_point = {}, std::size_t every = 1);

// The same, stopping the child only at the points `stop_here(index, name)` selects (counted
// as above over all the scenario's points), for scenarios whose points are too many to stop
// at each.
Matrix run_matrix_at(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::function<void()>& prepare,
                     const std::function<void(std::size_t index, const std::vector<std::string>& points)>& check,
                     const std::function<bool(std::size_t index, const std::string& name)>& stop_here);

// A fresh folder kept in memory where the host has one (/dev/shm, also under Wine through
// drive Z:), else under the system's temporary folder; removed with everything in it. For
// tests that flush many small files whose durability they do not examine: a crash test stops
// a process, it does not cut the power.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A copy of some folders as they stand, kept in a folder of its own, that can be put back in
// their place: several runs then start from the same tree at the cost of a file copy rather
// than of the run that made it. The copy keeps names, bytes, links and permissions, not file
// identities or times: only for trees whose users look at nothing else.
class SavedFolders {
 public:
  // Copies each of `folders` (a missing one is kept as missing) below `keep_in`, which must not
  // exist yet.
  SavedFolders(std::vector<std::filesystem::path> folders, std::filesystem::path keep_in);
  // Removes the copies.
  ~SavedFolders();
  SavedFolders(const SavedFolders&) = delete;
  SavedFolders& operator=(const SavedFolders&) = delete;
  // Replaces each folder with its copy.
  void put_back() const;

 private:
  std::vector<std::filesystem::path> folders_;
  std::filesystem::path keep_in_;
};

// Every file and folder below `root`: "/"-separated relative path to the file's bytes, or to
// "<folder>" for a folder. Nothing for a missing root.
std::map<std::string, std::string> tree(const std::filesystem::path& root);
// The same without the entries `leave_out` names (by that relative path), whose bytes are then
// never read: a large program a test places beside the files it examines costs nothing.
std::map<std::string, std::string> tree(const std::filesystem::path& root,
                                        const std::function<bool(const std::string& path)>& leave_out);

// The SHA-256 of tree(root): each path and its bytes (or "<folder>"), NUL-separated, in path
// order. A sentinel tree outside a scratch installation is compared by it before and after.
std::string tree_sha256(const std::filesystem::path& root);

}  // namespace kelvo_test::kill_points
