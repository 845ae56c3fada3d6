// A user texture pack imported from a folder and from a ZIP archive, against the programs that
// do the least any importer must do, in the same run: "cp -r --reflink=never" of the same folder
// and "unzip" of the same archive. The pack holds KELVO_BENCH_FILES files (default 20,000) of
// KELVO_BENCH_BYTES bytes in all (default 2 GiB), every one a PNG whose name the runtime loads.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "kelvo_base/cancel.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/zip_writer.hpp"
#include "kelvo_mods/user_textures.hpp"

namespace {

namespace fs = std::filesystem;
namespace ut = kelvo_mods::user_textures;

// Writes one pack of pseudo-random bytes behind PNG headers twice, as a folder tree and as a ZIP
// archive with the same names and contents, then times an import of each beside cp or unzip on the
// same input. main has to make the pack before it runs the benchmarks, since they take its two
// paths from variables that are empty until then. Each timed pass needs a missing target, so a
// benchmark clears its target before the loop and, with the timer stopped, after a pass.
const std::string kTitle = "0004000000033500";

fs::path texture_bench_folder;  // <scratch>/pack/<title>/...
fs::path texture_bench_zip;

std::uint64_t texture_bench_files() {
  if (const char* text = std::getenv("KELVO_BENCH_FILES")) {
    // strtoull gives 0 for text that does not start with a number, so such a value ends in the
    // default just as 0 does.
    const std::uint64_t n = std::strtoull(text, nullptr, 10);
    if (n > 0) return n;
  }
  return 20000;
}

// A PNG header of 64x64 pixels followed by pseudo-random bytes, `size` bytes in all.
std::string texture_bench_file(std::mt19937_64& random, std::uint64_t size) {
  // The length is passed because the header holds zero bytes, where a plain C string would end: 8
  // bytes of signature, 4 of chunk length, 4 of chunk type, then 4 each of width and height.
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x40\0\0\0\x40", 24);
  bytes.reserve(size);
  while (bytes.size() < size) {
    const std::uint64_t word = random();
    // The last word is cut to fit. For a size of 107374, 107350 bytes follow the header: 13418
    // whole words and 6 bytes of one more.
    bytes.append(reinterpret_cast<const char*>(&word), std::min<std::size_t>(8, size - bytes.size()));
  }
  return bytes;
}

void texture_bench_make_pack() {
  const fs::path scratch = kelvo_bench::scratch_dir();
  texture_bench_folder = scratch / "pack" / kTitle;
  texture_bench_zip = scratch / "pack.zip";
  const std::uint64_t files = texture_bench_files();
  const std::uint64_t total = kelvo_bench::bench_bytes(2ull << 30);
  // 2 GiB over 20000 files gives 107374 bytes each; the remainder is dropped, so the pack is 3648
  // bytes short of the total. The minimum is 24 because the header goes in whole, whatever size is
  // asked.
  const std::uint64_t each = std::max<std::uint64_t>(total / files, 24);

  auto zip_file = kelvo_base::os::File::create_truncate(texture_bench_zip);
  if (!zip_file) throw std::runtime_error("cannot write the archive");
  kelvo_base::zip::FileSink sink(*zip_file);
  kelvo_base::zip::Writer writer(sink);
  // The fixed seed gives the same pack in every run, and one generator serves all files so that
  // their contents differ.
  std::mt19937_64 random(20261215);
  for (std::uint64_t i = 0; i < files; ++i) {
    char name[64];
    // The multiplier is odd, so the product modulo 2^64 differs for every i and no two files share
    // a name: 0 gives sixteen zeros, 1 gives 9e3779b97f4a7c15.
    std::snprintf(name, sizeof name, "tex1_64x64_%016llx_0.png", static_cast<unsigned long long>(i * 0x9E3779B97F4A7C15ull));
    const std::string folder = "group" + std::to_string(i % 64);
    const std::string bytes = texture_bench_file(random, each);
    fs::create_directories(texture_bench_folder / folder);
    auto out = kelvo_base::os::File::create_truncate(texture_bench_folder / folder / name);
    if (!out || !out->write_all(bytes.data(), bytes.size())) throw std::runtime_error("cannot write the pack");
    // The path starts at the title, as the folder pack does, so both imports see the same tree.
    if (!writer.add_bytes(kTitle + "/" + folder + "/" + name, bytes)) throw std::runtime_error("cannot add to the archive");
  }
  // A ZIP directory follows the members, so this comes after the last add_bytes and before the
  // file is closed.
  if (!writer.finish()) throw std::runtime_error("cannot finish the archive");
  zip_file->close();
  kelvo_bench::sync_all();
}

// Removes the copy and writes back every dirty page, so that the next copy pays for neither.
void texture_bench_remove(const fs::path& target) {
  std::error_code ec;
  fs::remove_all(target, ec);
  kelvo_bench::sync_all();
}

void texture_bench_clear(benchmark::State& state, const fs::path& target) {
  state.PauseTiming();
  texture_bench_remove(target);
  state.ResumeTiming();
}

void BM_cp_folder(benchmark::State& state) {
  const fs::path target = kelvo_bench::scratch_dir() / "cp-copy";
  texture_bench_remove(target);
  for (auto _ : state) {
    // With the target missing, cp makes it the copy itself; were it there, the copy would land one
    // level deeper. The reflink option forces real data writes on file systems that could share
    // the blocks.
    if (kelvo_bench::run({"cp", "-r", "--reflink=never", texture_bench_folder.string(), target.string()}) != 0)
      state.SkipWithError("cp failed");
    texture_bench_clear(state, target);
  }
}

void BM_unzip_archive(benchmark::State& state) {
  const fs::path target = kelvo_bench::scratch_dir() / "unzip-copy";
  texture_bench_remove(target);
  for (auto _ : state) {
    // Files left from an earlier pass would make unzip stop and ask whether to overwrite them.
    if (kelvo_bench::run({"unzip", "-q", texture_bench_zip.string(), "-d", target.string()}) != 0)
      state.SkipWithError("unzip failed");
    texture_bench_clear(state, target);
  }
}

void texture_bench_import(benchmark::State& state, const fs::path& pack) {
  const fs::path target = kelvo_bench::scratch_dir() / "data" / "textures" / "load" / kTitle;
  texture_bench_remove(target);
  const kelvo_base::CancelToken cancel;
  for (auto _ : state) {
    // Opening the pack is timed too, as cp and unzip also have to find their input's files within
    // their time.
    auto source = ut::Source::open(pack, cancel);
    if (!source) {
      state.SkipWithError(source.error().message.c_str());
      // SkipWithError does not end a range-based loop, and the lines below dereference the result.
      break;
    }
    auto summary = ut::import(*source, target, kTitle, false, cancel);
    if (!summary) {
      state.SkipWithError(summary.error().message.c_str());
      break;
    }
    // An import that passed over some files would look faster than it is.
    if (summary->files != texture_bench_files()) state.SkipWithError("the import took another number of files");
    texture_bench_clear(state, target);
  }
}

void BM_import_folder(benchmark::State& state) { texture_bench_import(state, texture_bench_folder); }
void BM_import_zip(benchmark::State& state) { texture_bench_import(state, texture_bench_zip); }

BENCHMARK(BM_cp_folder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_import_folder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_unzip_archive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_import_zip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  texture_bench_make_pack();
  kelvo_bench::RatioReporter reporter({
      {"texture import, folder / cp -r --reflink=never", "BM_import_folder", "BM_cp_folder", 1.3},
      {"texture import, ZIP / unzip", "BM_import_zip", "BM_unzip_archive", 1.3},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(kelvo_bench::scratch_dir() / "pack", ec);
  fs::remove(texture_bench_zip, ec);
  return 0;
}
