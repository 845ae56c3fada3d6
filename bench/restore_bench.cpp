// A restore of many small files (5,000 and 40,000 by default, or KELVO_BENCH_FILES) of 1 to
// 64 KiB, half of them compressible and half random, spread over the save, mod and texture
// folders, onto an installation whose files all differ, against what the system's own tools
// take for the same archive in the same run: "unzip -o" into a fresh folder, then "sync".
//
// Two states of the installation are backed up once; each measured restore puts back the state
// that the installation does not hold now, so every file is replaced, snapshotted and staged.
// The restore folders a run leaves are removed between measurements. Two memory figures are
// reported as counters: the resident peak of a whole process that does one restore and nothing
// else (this program started again for it, untimed, after the measured restores; its own
// high-water mark, which it reads just before it exits, as "/usr/bin/time -v" gives it for the
// restore command), and the rise of the resident peak of the
// measured restores above this process's resident size just before each, per 1,000 files. The
// rise alone understates what a restore holds: the setup (the tree and its two backups) leaves
// freed heap in this process that the restore takes again without growing the resident size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "bench_support.hpp"
#include "kelvo_base/cancel.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/data/backup_writer.hpp"
#include "kelvo_core/data/restore_apply.hpp"
#include "kelvo_core/installation/inventory.hpp"

namespace {

namespace fs = std::filesystem;
namespace inv = kelvo_core::inventory;

struct RestoreBenchTree {
  fs::path root;
  inv::Inventory inventory;
  fs::path backups[2];  // the two states of the installation
  int holds = 1;        // the state the installation holds now
};

struct RestoreBenchFolder {
  const char* name;  // below the data root
  const char* logical;
  inv::Category category;
};

constexpr RestoreBenchFolder kRestoreBenchFolders[] = {
    {"savedata", "save_data", inv::Category::Saves},
    {"mods", "romfs_mods", inv::Category::Enhancements},
    {"textures/load", "texture_load", inv::Category::Textures},
};

// Writes the state `which` of every file: sizes from 1 to 64 KiB, every other file random and
// the rest text that deflate shrinks well; the two states differ in every file.
void restore_bench_write_state(const RestoreBenchTree& tree, std::uint64_t files, int which) {
  static const std::string random = [] {
    std::mt19937_64 rng(20261216);
    std::string bytes(1u << 20, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() >> 56);
    return bytes;
  }();
  const std::string text_seed = which == 0 ? "slot=3 hearts=20 rupees=500 mask=deku " : "slot=1 hearts=13 rupees=99 mask=goron ";
  std::string text;
  while (text.size() < 70000) text += text_seed + std::to_string(text.size()) + "\n";
  for (std::uint64_t i = 0; i < files; ++i) {
    const RestoreBenchFolder& place = kRestoreBenchFolders[i % 3];
    const fs::path folder =
        tree.root / "data" / place.name / ("group" + std::to_string(i / 300)) / ("sub" + std::to_string(i % 7));
    fs::create_directories(folder);
    const std::size_t size = 1024 + static_cast<std::size_t>((i * 2654435761u) % (63 * 1024 + 1));
    std::string bytes;
    if (i % 2 == 0) {
      const std::size_t at = static_cast<std::size_t>((i * 7919 + static_cast<std::uint64_t>(which) * 104729) %
                                                      (random.size() - size));
      bytes = random.substr(at, size);
    } else {
      bytes = text.substr(static_cast<std::size_t>(i % 4096), size);
    }
    bytes[0] = static_cast<char>('A' + which);
    std::ofstream(folder / ("file" + std::to_string(i) + ".bin"), std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

std::map<std::uint64_t, std::unique_ptr<RestoreBenchTree>>& restore_bench_trees() {
  static std::map<std::uint64_t, std::unique_ptr<RestoreBenchTree>> trees;
  return trees;
}

// The inventory of the installation under `tree.root`.
void restore_bench_inventory(RestoreBenchTree& tree) {
  tree.inventory.roots.package = tree.root / "pkg";
  tree.inventory.roots.activation = tree.root / "pkg";
  tree.inventory.roots.data = tree.root / "data";
  tree.inventory.roots.state = tree.root / "data";
  tree.inventory.roots.platform = inv::InventoryPlatform::LinuxPortable;
  for (const RestoreBenchFolder& place : kRestoreBenchFolders) {
    inv::Entry entry;
    entry.logical_name = place.logical;
    entry.path = tree.root / "data" / place.name;
    entry.kind = inv::EntryKind::Directory;
    entry.category = place.category;
    entry.backup = inv::BackupRule::Include;
    entry.present = true;
    tree.inventory.entries.push_back(entry);
  }
}

// The installation of `files` files and its two backups, made once per size.
RestoreBenchTree* restore_bench_tree(std::uint64_t files, std::string& error) {
  auto& slot = restore_bench_trees()[files];
  if (slot) return slot.get();
  auto tree = std::make_unique<RestoreBenchTree>();
  tree->root = kelvo_bench::scratch_dir() / ("restore-tree-" + std::to_string(files));
  fs::remove_all(tree->root);
  fs::create_directories(tree->root / "pkg" / "recipes");
  std::ofstream(tree->root / "pkg" / "recipes" / "dir3o.json")
      << R"({"format": "ostrelin_supported_revisions_v1", "recipes": [{"id": "demo-eur"}]})";
  restore_bench_inventory(*tree);
  fs::create_directories(tree->root / "backups");
  for (int which = 0; which < 2; ++which) {
    restore_bench_write_state(*tree, files, which);
    tree->backups[which] = tree->root / "backups" / ("state" + std::to_string(which) + ".zip");
    const kelvo_core::backup::BackupRequest request{tree->backups[which], {}, kelvo_base::JsonObject{}};
    auto done = kelvo_core::backup::create_backup(tree->inventory, request, {}, kelvo_base::CancelToken{});
    if (!done) {
      error = "the backup failed: " + done.error().message;
      return nullptr;
    }
  }
  tree->holds = 1;
  kelvo_bench::sync_all();
  slot = std::move(tree);
  return slot.get();
}

void restore_bench_clear_restore_folders(const RestoreBenchTree& tree) {
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(tree.root / "data" / "backups", ec)) fs::remove_all(item.path(), ec);
}

constexpr const char* kRestoreChild = "--restore-child";

// The child's work: one restore of `backup` onto the installation under `root`, nothing else;
// then it prints its own resident peak ("peak_bytes N").
int restore_bench_child(const char* root, const char* backup) {
  RestoreBenchTree tree;
  tree.root = root;
  restore_bench_inventory(tree);
  auto done = kelvo_core::restore::restore(tree.inventory, backup, {}, {}, kelvo_base::CancelToken{});
  if (!done) {
    std::fprintf(stderr, "the restore failed: %s\n", done.error().message.c_str());
    return 1;
  }
  std::printf("peak_bytes %llu\n", static_cast<unsigned long long>(kelvo_bench::peak_resident_bytes()));
  return 0;
}

// The resident peak in bytes of a fresh process of this program that restores `backup` onto
// the tree, as the child itself reads it; none when it could not run or failed. Not the
// child's ru_maxrss: posix_spawn starts it in this process's memory (vfork), and the kernel
// counts that memory's high-water mark, this process's, into the child's when it execs.
std::optional<std::uint64_t> restore_bench_process_peak(const RestoreBenchTree& tree, const fs::path& backup) {
  const std::string root = tree.root.string();
  const std::string archive = backup.string();
  std::vector<char*> args = {const_cast<char*>("restore_bench"), const_cast<char*>(kRestoreChild),
                             const_cast<char*>(root.c_str()), const_cast<char*>(archive.c_str()), nullptr};
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string said;
  char buffer[256];
  for (ssize_t n; spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  unsigned long long peak = 0;
  if (std::sscanf(said.c_str(), "peak_bytes %llu", &peak) != 1 || peak == 0) return std::nullopt;
  return static_cast<std::uint64_t>(peak);
}

void BM_restore(benchmark::State& state, std::uint64_t files) {
  std::string error;
  RestoreBenchTree* tree = restore_bench_tree(files, error);
  if (tree == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::uint64_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    restore_bench_clear_restore_folders(*tree);
    kelvo_bench::sync_all();
    kelvo_bench::reset_peak_resident();
    const std::uint64_t before = kelvo_bench::resident_bytes();
    const int wanted = 1 - tree->holds;
    state.ResumeTiming();
    auto done = kelvo_core::restore::restore(tree->inventory, tree->backups[wanted], {}, {}, kelvo_base::CancelToken{});
    state.PauseTiming();
    if (!done) {
      state.SkipWithError(("the restore failed: " + done.error().message).c_str());
      break;
    }
    tree->holds = wanted;
    const std::uint64_t high = kelvo_bench::peak_resident_bytes();
    peak = std::max(peak, high > before ? high - before : 0);
    state.ResumeTiming();
  }
  // Outside the measured loop: one more restore, alone in a process of its own.
  restore_bench_clear_restore_folders(*tree);
  const int wanted = 1 - tree->holds;
  if (const auto process_peak = restore_bench_process_peak(*tree, tree->backups[wanted])) {
    tree->holds = wanted;
    state.counters["process_peak_MiB"] = static_cast<double>(*process_peak) / (1024.0 * 1024.0);
  } else {
    state.SkipWithError("the restore in a process of its own failed");
  }
  state.counters["peak_KiB_per_1000_files"] = static_cast<double>(peak) / 1024.0 * 1000.0 / static_cast<double>(files);
}

void BM_floor_unzip_sync(benchmark::State& state, std::uint64_t files) {
  std::string error;
  RestoreBenchTree* tree = restore_bench_tree(files, error);
  if (tree == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  const fs::path out = tree->root / "unzipped";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    kelvo_bench::sync_all();
    state.ResumeTiming();
    if (kelvo_bench::run({"unzip", "-o", "-qq", tree->backups[0].string(), "-d", out.string()}) != 0) {
      state.SkipWithError("unzip failed (is it installed?)");
      break;
    }
    kelvo_bench::sync_all();
  }
  fs::remove_all(out);
}

// The trees, their backups and everything the restores and unzip wrote are removed however the
// run ends.
struct RemoveRestoreScratch {
  ~RemoveRestoreScratch() {
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(kelvo_bench::scratch_dir(), ec))
      if (item.path().filename().string().starts_with("restore-tree-")) fs::remove_all(item.path(), ec);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], kRestoreChild) == 0) return restore_bench_child(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  RemoveRestoreScratch cleanup;
  std::vector<std::uint64_t> counts = {5000, 40000};
  if (std::getenv("KELVO_BENCH_FILES") != nullptr) counts = {kelvo_bench::bench_files(5000)};
  std::vector<kelvo_bench::RatioReporter::Ratio> ratios;
  for (const std::uint64_t files : counts) {
    const std::string n = std::to_string(files);
    benchmark::RegisterBenchmark(("BM_floor_unzip_sync_" + n).c_str(),
                                 [files](benchmark::State& s) { BM_floor_unzip_sync(s, files); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark(("BM_restore_" + n).c_str(), [files](benchmark::State& s) { BM_restore(s, files); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(2);
    ratios.push_back({"restore / unzip -o + sync, " + n + " files", "BM_restore_" + n, "BM_floor_unzip_sync_" + n, 3.0});
  }
  kelvo_bench::RatioReporter reporter(std::move(ratios));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf(
      "\nmemory: process_peak_MiB is the resident peak (VmHWM) of a process that does one restore and\n"
      "nothing else, read by that process just before it exits: what /usr/bin/time -v reports as the\n"
      "maximum resident set size of the same restore command; peak_KiB_per_1000_files is only the\n"
      "rise of the measured restores above this process's\n"
      "size before each, which the heap the setup freed hides. What a restore holds per 1,000 files\n"
      "until it ends, about 2.3 MiB of heap (heaptrack, 20,000 files; the resident size adds the\n"
      "allocator's overhead):\n"
      "  0.55 MiB  the plan's current files, a std::filesystem::path each, which keeps every\n"
      "            component of it as a path of its own\n"
      "  0.40 MiB  the backup's manifest three times: as read, the plan's copy, and each incoming\n"
      "            member's own entry\n"
      "  0.35 MiB  the journal in memory: each snapshotted file's path, size and SHA-256 as an object\n"
      "  0.33 MiB  the plan's maps and lists of relative paths\n"
      "  0.30 MiB  the journal's text while it is written\n"
      "  0.25 MiB  the backup's ZIP index (its central directory and a table of the names)\n"
      "  0.13 MiB  the names of the files staged, held for their barrier\n");
  benchmark::Shutdown();
  return 0;
}
