// A backup of 10,000 small save files (KELVO_BENCH_FILES) and one large file (KELVO_BENCH_BYTES,
// 1 GiB by default),
// against what the system's own tools take for the same tree in the same run:
// - the whole backup (plan, deflate and hash, flush, reopen and re-read every member, rename)
//   against "zip -6 -r" of the tree, then "sync", then "unzip -t" of the archive;
// - the write phase alone (members, manifest, finish and flush) against "zip -6 -r".
// Both trees' inputs are half compressible, as saves and settings are.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "bench_support.hpp"
#include "kelvo_base/cancel.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/data/backup_plan.hpp"
#include "kelvo_core/data/backup_writer.hpp"
#include "kelvo_core/installation/inventory.hpp"

namespace {

namespace fs = std::filesystem;
namespace inv = kelvo_core::inventory;
namespace backup = kelvo_core::backup;

constexpr std::uint64_t kSmallFiles = 10000;

// root holds pkg and data side by side, and saves is data/savedata. The inventory's one entry
// points at saves, the same folder zip is given, so both sides pack the same files.
struct BackupBenchTree {
  fs::path root;
  fs::path saves;
  inv::Inventory inventory;
};

// Built by the first benchmark that asks and kept in a static, so later ones reuse the same files.
// Callers fetch it before their timing loop, which keeps the long build out of the measured times.
BackupBenchTree& backup_bench_tree() {
  static BackupBenchTree tree = [] {
    BackupBenchTree t;
    t.root = kelvo_bench::scratch_dir() / "backup-tree";
    t.saves = t.root / "data" / "savedata";
    fs::create_directories(t.root / "pkg" / "recipes");
    std::ofstream(t.root / "pkg" / "recipes" / "dir3o.json")
        << R"({"format": "ostrelin_supported_revisions_v1", "recipes": [{"id": "demo-eur"}]})";
    const std::string small = kelvo_bench::half_compressible(8 << 20, "slot=3 hearts=20 rupees=500 ");
    const std::uint64_t small_files = kelvo_bench::bench_files(kSmallFiles);
    for (std::uint64_t i = 0; i < small_files; ++i) {
      // A hundred files to a folder: file 250 goes into slot2, and the default 10,000 files fill
      // slot0 to slot99.
      const fs::path folder = t.saves / ("slot" + std::to_string(i / 100));
      fs::create_directories(folder);
      // Sizes run from 1024 to 4095 bytes and then start again: file 3071 has 4095 bytes, file
      // 3072 has 1024.
      const std::size_t size = 1024 + static_cast<std::size_t>(i % 3072);
      // The start moves 797 bytes per file, and the modulus keeps start plus size inside the
      // buffer. File 1 takes 1025 bytes from offset 797. A file is far shorter than a 64 KiB run,
      // so a single file is mostly all random or all text; only the tree as a whole is half
      // compressible.
      std::ofstream(folder / ("file" + std::to_string(i) + ".sav"), std::ios::binary)
          .write(small.data() + (static_cast<std::size_t>(i) * 797) % (small.size() - size),
                 static_cast<std::streamsize>(size));
    }
    const std::uint64_t large = kelvo_bench::bench_bytes(1ull << 30);
    const std::string chunk = kelvo_bench::half_compressible(64 << 20, "large save state block ");
    std::ofstream out(t.saves / "large.state", std::ios::binary);
    // The last write is cut to what is left: 100 MiB goes out as 64 and then 36. Repeating the
    // chunk does not make the file easier to deflate, whose window reaches back only 32 KiB.
    for (std::uint64_t done = 0; done < large;) {
      const std::uint64_t n = std::min<std::uint64_t>(chunk.size(), large - done);
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      done += n;
    }
    // Closed here because the stream may still buffer data that the sync below could not see.
    out.close();

    t.inventory.roots.package = t.root / "pkg";
    t.inventory.roots.activation = t.root / "pkg";
    t.inventory.roots.data = t.root / "data";
    t.inventory.roots.state = t.root / "data";
    t.inventory.roots.platform = inv::InventoryPlatform::LinuxPortable;
    inv::Entry saves;
    saves.logical_name = "save_data";
    saves.path = t.saves;
    saves.kind = inv::EntryKind::Directory;
    saves.category = inv::Category::Saves;
    saves.backup = inv::BackupRule::Include;
    saves.present = true;
    t.inventory.entries.push_back(saves);
    // Written back now, so that the first benchmark does not compete with the tree's own dirty
    // pages.
    kelvo_bench::sync_all();
    return t;
  }();
  return tree;
}

// Hands back a path with no file at it. The removal matters for the floor: zip given an existing
// archive updates it instead of writing a new one. The error code keeps a missing file from
// throwing.
fs::path backup_bench_out(const std::string& name) {
  const fs::path folder = kelvo_bench::scratch_dir() / "backup-out";
  fs::create_directories(folder);
  const fs::path path = folder / name;
  std::error_code ec;
  fs::remove(path, ec);
  return path;
}

void BM_backup_create(benchmark::State& state) {
  auto& tree = backup_bench_tree();
  for (auto _ : state) {
    // Removing the last archive and syncing happen off the clock, so each iteration starts without
    // leftovers to write back.
    state.PauseTiming();
    const fs::path out = backup_bench_out("backup.zip");
    kelvo_bench::sync_all();
    state.ResumeTiming();
    const backup::BackupRequest request{out, {}, kelvo_base::JsonObject{}};
    auto done = backup::create_backup(tree.inventory, request, {}, kelvo_base::CancelToken{});
    if (!done) {
      state.SkipWithError(("the backup failed: " + done.error().message).c_str());
      break;
    }
  }
}

// Times creating and writing the archive alone. The plan is made once before the loop, so its cost
// shows up in BM_backup_create but not here.
void BM_backup_write_phase(benchmark::State& state) {
  auto& tree = backup_bench_tree();
  const std::vector<std::string> none;
  auto plan = backup::backup_plan(tree.inventory, none, kelvo_base::JsonObject{});
  if (!plan) {
    state.SkipWithError(("the plan failed: " + plan.error().message).c_str());
    return;
  }
  const backup::BackupRequest request{backup_bench_out("unused.zip"), {}, kelvo_base::JsonObject{}};
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path out = backup_bench_out("write-phase.zip");
    kelvo_bench::sync_all();
    state.ResumeTiming();
    // Creating the file is inside the timed part, as it is for zip, which creates its own archive.
    auto file = kelvo_base::os::File::create_truncate_nofollow(out);
    if (!file) {
      state.SkipWithError("cannot create the archive");
      break;
    }
    auto written = backup::write_archive(*file, out, tree.inventory, *plan, request, {}, kelvo_base::CancelToken{});
    if (!written) {
      state.SkipWithError(("the write failed: " + written.error().message).c_str());
      break;
    }
  }
}

// Times the system tools on the saves folder; whole adds the sync and the archive test to match
// the full backup. Starting the processes counts too. Any status but 0 ends the benchmark with an
// error, including the -1 that run gives for a program it could not start.
void backup_bench_zip(benchmark::State& state, bool whole) {
  auto& tree = backup_bench_tree();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path out = backup_bench_out(whole ? "zip-whole.zip" : "zip.zip");
    kelvo_bench::sync_all();
    state.ResumeTiming();
    if (kelvo_bench::run({"zip", "-6", "-r", "-q", out.string(), tree.saves.string()}) != 0) {
      state.SkipWithError("zip failed (is it installed?)");
      break;
    }
    if (whole) {
      kelvo_bench::sync_all();
      // unzip -t reads every member back and checks its CRC, the counterpart of the backup's own
      // re-read.
      if (kelvo_bench::run({"unzip", "-tqq", out.string()}) != 0) {
        state.SkipWithError("unzip -t failed (is it installed?)");
        break;
      }
    }
  }
}

void BM_floor_zip(benchmark::State& state) { backup_bench_zip(state, false); }
void BM_floor_zip_sync_test(benchmark::State& state) { backup_bench_zip(state, true); }

// The tree (over 1 GiB by default) and the archives written from it are removed however the
// run ends, so that no run leaves gigabytes behind in the temporary folder.
struct RemoveBackupScratch {
  // The error codes keep a failed removal from throwing out of a destructor. Only the two
  // subfolders go; the scratch folder itself stays.
  ~RemoveBackupScratch() {
    std::error_code ec;
    fs::remove_all(kelvo_bench::scratch_dir() / "backup-out", ec);
    fs::remove_all(kelvo_bench::scratch_dir() / "backup-tree", ec);
  }
};

}  // namespace

// Real time is needed because zip and unzip work in child processes, whose CPU time this process's
// clock would miss. One iteration is fixed, since a pass over the default tree is long.
BENCHMARK(BM_floor_zip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_backup_write_phase)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_floor_zip_sync_test)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_backup_create)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RemoveBackupScratch cleanup;
  // The two middle names must equal the benchmark functions' names, or the ratio prints as not
  // measured. With a target of 1.5, a 15 s backup against a 10 s floor is just met; 0 reports the
  // figure without judging it. The benchmarks run once here, without run_rounds, so each ratio
  // comes from a single round.
  kelvo_bench::RatioReporter reporter({
      {"whole backup / zip -6 -r + sync + unzip -t", "BM_backup_create", "BM_floor_zip_sync_test", 1.5},
      {"backup write phase (with its flush) / zip -6 -r", "BM_backup_write_phase", "BM_floor_zip", 0},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
