// A whole install of a synthetic card image (KELVO_BENCH_BYTES of RomFS in several thousand
// files, 1 GiB by default; KELVO_BENCH_DIR sets the place) against floors measured in the same
// run on the same files. The package's runtime is the demo's stand-in (demo-runtime, started as
// a child process as the real runtime would be). Not run by CI.
//
// - A first install, into an empty data folder, against what the install must at least do with
//   the bytes: read the RomFS out of the image, hash it and write it (flushed, as extraction
//   flushes its files), hash it once more (the re-hash when the title is activated), and read
//   the RomFS folders the asset steps scan ("scene" and "actor") once. Target: at most 1.25x.
// - The same install again into the data folder it filled, which reuses the published inputs,
//   the prepared title and every asset cache, against extracting the image and hashing the
//   extracted RomFS once. Target: at most 1.10x.
// Each install also reports the bytes it read per RomFS byte (rchar of /proc/self/io: every
// read of this process, pipes included) and the resident memory it added at its peak over what
// the process held before (the target: the decompressed code plus 64 MiB), and the process's
// whole peak.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "fixtures/catalog_fixture.hpp"
#include "fixtures/demo_title.hpp"
#include "fixtures/model_files.hpp"
#include "fixtures/rom_image.hpp"
#include "fixtures/scene_models.hpp"
#include "kelvo_assets/romfs.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/platform.hpp"
#include "kelvo_core/install/install.hpp"
#include "kelvo_native/desktop.hpp"
#include "kelvo_rom/extract.hpp"

namespace fs = std::filesystem;
namespace fx = kelvo_fixtures;
using kelvo_base::CancelToken;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

namespace {

constexpr std::uint64_t kCodeBytes = 4 * 1024 * 1024;
constexpr std::uint64_t kFileBytes = 256 * 1024;
constexpr std::uint64_t kMiB = 1024 * 1024;

struct Setup {
  fs::path image, package, data, floor_out, extract_out;
  std::uint64_t romfs_offset = 0, romfs_bytes = 0;
  std::size_t romfs_files = 0;
};

// rchar of /proc/self/io: the bytes this process read by any means.
std::uint64_t rchar() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

JsonObject identity_of(const kelvo_rom::ExtractedFile& f) {
  return JsonObject{{"bytes", JsonValue(static_cast<unsigned long long>(f.bytes))},
                    {"sha256", JsonValue(kelvo_base::hashing::hex(f.sha256))}};
}

std::vector<std::uint8_t> read_program(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Written once per run: the image, and a package for this host whose one recipe is that image
// and whose runtime is the demo's stand-in, which the build puts beside make-demo.
const Setup& setup() {
  static const Setup s = [] {
    Setup s;
    const fs::path dir = kelvo_bench::scratch_dir() / "install";
    fs::create_directories(dir);
    s.image = dir / "game.3ds";
    s.package = dir / "package";
    s.data = dir / "data";
    s.floor_out = dir / "floor-romfs.bin";
    s.extract_out = dir / "extracted";

    fx::ImageParams params;
    params.title = fx::sample_title(kCodeBytes, 0x10000);
    params.title.program_id = fx::kDemoProgramId;
    const std::uint64_t total = kelvo_bench::bench_bytes(std::uint64_t{1} << 30);
    const std::uint64_t files = std::max<std::uint64_t>(64, total / kFileBytes);
    for (std::uint64_t i = 0; i < files; ++i)
      params.title.romfs.files.push_back(fx::RomfsFile{
          "/stream/part_" + std::to_string(i / 256) + "/file_" + std::to_string(i) + ".bin", kFileBytes, 0xB00C + i});
    fx::add_model_files(params.title.romfs, 2024);
    fx::add_scene_light_rooms(params.title.romfs, 2024);
    const fx::ImageInfo info = fx::write_image_file(params, s.image);
    s.romfs_offset = info.slots[0]->romfs_offset;
    s.romfs_bytes = info.slots[0]->romfs_size;
    s.romfs_files = params.title.romfs.files.size();

    // The recipe names what an extraction of the image gives.
    auto probe = kelvo_rom::extract::extract_decrypted_rom(s.image, dir / "probe", true, CancelToken());
    if (!probe) throw std::runtime_error(probe.error().message);
    JsonObject recipe{{"id", JsonValue("bench-eur")},
                      {"title", JsonValue("Synthetic Title")},
                      {"region", JsonValue("EUR")},
                      {"inputs", JsonValue(JsonObject{{"code", JsonValue(identity_of(probe->code))},
                                                      {"exheader", JsonValue(identity_of(probe->exheader))},
                                                      {"romfs", JsonValue(identity_of(probe->romfs))}})}};
    (void)kelvo_base::os::remove_tree(dir / "probe");
    fx::PackageOptions options;
    options.target = std::string(kelvo_catalog::platform::host_row().target);
    auto package = fx::make_fixture_package(s.package, {std::move(recipe)}, options);

    auto self = kelvo_base::os::executable_path();
    if (!self) throw std::runtime_error("cannot find this program: " + self.error().text);
    const fs::path demo_runtime = self->parent_path().parent_path() / "tools" / "make-demo" / "demo-runtime";
    const std::string runtime_rel(kelvo_catalog::platform::host_row().runtime);
    const fs::path runtime = s.package / kelvo_base::os::path_from_utf8(runtime_rel);
    fs::remove(runtime);
    fs::copy_file(demo_runtime, runtime);
    const std::vector<std::uint8_t> program = read_program(runtime);
    package.catalog.insert_or_assign(
        "runtime", JsonValue(JsonObject{{"path", JsonValue(runtime_rel)},
                                        {"bytes", JsonValue(static_cast<unsigned long long>(program.size()))},
                                        {"sha256", JsonValue(fx::sha256_hex_of(program))}}));
    package.write_catalog();
    return s;
  }();
  return s;
}

kelvo_base::Result<JsonValue> install() {
  const Setup& s = setup();
  kelvo_core::install::InstallRequest request{kelvo_core::install::InstallSource::rom(s.image), s.package, s.data,
                                              kelvo_core::install::InstallTarget::desktop(), std::nullopt};
  const kelvo_native::desktop::DesktopServices services;
  return kelvo_core::install::install_private_title_with(std::move(request), kelvo_core::publish::HudLayout::Keep,
                                                         services, {}, CancelToken());
}

// Runs the install once per iteration and reports its reads and memory; `fresh` empties the
// data folder first.
void measure_install(benchmark::State& state, bool fresh) {
  const Setup& s = setup();
  if (!fresh && !fs::exists(s.data / "active-title.json")) {
    if (auto first = install(); !first) {
      state.SkipWithError(first.error().message.c_str());
      return;
    }
  }
  std::uint64_t read = 0, added_peak = 0, whole_peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (fresh) (void)kelvo_base::os::remove_tree(s.data);
    kelvo_bench::sync_all();
    const std::uint64_t resident = kelvo_bench::resident_bytes();
    kelvo_bench::reset_peak_resident();
    const std::uint64_t before = rchar();
    state.ResumeTiming();
    auto r = install();
    state.PauseTiming();
    read = rchar() - before;
    const std::uint64_t peak = kelvo_bench::peak_resident_bytes();
    added_peak = std::max(added_peak, peak > resident ? peak - resident : 0);
    whole_peak = std::max(whole_peak, peak);
    state.ResumeTiming();
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.romfs_bytes));
  state.counters["romfs_files"] = static_cast<double>(s.romfs_files);
  state.counters["read_per_romfs_byte"] = static_cast<double>(read) / static_cast<double>(s.romfs_bytes);
  state.counters["peak_added_MiB"] = static_cast<double>(added_peak) / kMiB;
  state.counters["process_peak_MiB"] = static_cast<double>(whole_peak) / kMiB;
  state.counters["peak_target_MiB"] = static_cast<double>(kCodeBytes + 64 * kMiB) / kMiB;
}

void BM_install_first(benchmark::State& state) { measure_install(state, true); }
void BM_install_again(benchmark::State& state) { measure_install(state, false); }

// The floor of a first install: the RomFS read out of the image, hashed and written (flushed),
// hashed again from the copy, and the scanned folders read once from the copy.
void BM_floor_first_install(benchmark::State& state) {
  const Setup& s = setup();
  std::vector<std::uint8_t> buffer(kMiB);
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove(s.floor_out, ec);
    kelvo_bench::sync_all();
    state.ResumeTiming();
    auto in = kelvo_base::os::File::open_read(s.image);
    auto out = kelvo_base::os::File::create_new(s.floor_out);
    if (!in || !out) {
      state.SkipWithError("cannot open the floor's files");
      break;
    }
    kelvo_base::hashing::Sha256 hash;
    for (std::uint64_t done = 0; done < s.romfs_bytes;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), s.romfs_bytes - done));
      auto got = in->read_at(s.romfs_offset + done, buffer.data(), want);
      if (!got || *got == 0) {
        state.SkipWithError("cannot read the image");
        return;
      }
      hash.update(buffer.data(), *got);
      if (!out->write_at(done, buffer.data(), *got)) {
        state.SkipWithError("cannot write the copy");
        return;
      }
      done += *got;
    }
    benchmark::DoNotOptimize(hash.finish());
    if (!out->flush()) state.SkipWithError("cannot flush the copy");
    out->close();
    auto again = kelvo_base::hashing::sha256_file(s.floor_out, CancelToken());
    if (!again) state.SkipWithError(again.error().message.c_str());
    const std::vector<std::string> scanned{"scene", "actor"};
    auto walked = kelvo_assets::romfs::image_files(s.floor_out, scanned, CancelToken(),
                                                   [](const std::string&, kelvo_assets::romfs::Bytes bytes) {
                                                     benchmark::DoNotOptimize(bytes.data());
                                                     return kelvo_base::Status();
                                                   });
    if (!walked) state.SkipWithError(walked.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.romfs_bytes));
}

// The floor of a second install: the extraction of the image and one hash of its RomFS.
void BM_extract_and_rehash(benchmark::State& state) {
  const Setup& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    (void)kelvo_base::os::remove_tree(s.extract_out);
    kelvo_bench::sync_all();
    state.ResumeTiming();
    auto extracted = kelvo_rom::extract::extract_decrypted_rom(s.image, s.extract_out, true, CancelToken());
    if (!extracted) {
      state.SkipWithError(extracted.error().message.c_str());
      break;
    }
    auto again = kelvo_base::hashing::sha256_file(extracted->romfs.path, CancelToken());
    if (!again) state.SkipWithError(again.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.romfs_bytes));
}

}  // namespace

BENCHMARK(BM_floor_first_install)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_install_first)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_extract_and_rehash)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_install_again)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kelvo_bench::RatioReporter reporter({
      {"first install / read, hash and write the RomFS, hash it again, read the scanned folders", "BM_install_first",
       "BM_floor_first_install", 1.25},
      {"second install / extraction and one re-hash", "BM_install_again", "BM_extract_and_rehash", 1.10},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  (void)kelvo_base::os::remove_tree(kelvo_bench::scratch_dir() / "install");
  return 0;
}
