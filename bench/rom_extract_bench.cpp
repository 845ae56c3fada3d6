// Extraction of a synthetic card image (1 GiB by default; KELVO_BENCH_IMAGE_MIB sets the
// RomFS size in MiB) against the floor measured in the same run on the same files: `cp` of the
// RomFS region plus `openssl dgst -sha256` of it. Reported as ratios to that floor, and to the
// floor with the copy flushed to the disk (`sync FILE`), since extraction flushes its files
// before they can be published. KELVO_BENCH_DIR chooses the folder (default: the system's
// temporary folder). Not run by CI.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/rom_image.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_rom/extract.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Setup {
  fs::path dir;
  fs::path image;
  fs::path region;  // the RomFS region alone, for the floor's cp
  std::uint64_t romfs_bytes = 0;
};

std::string quoted(const fs::path& p) {
  std::string out;
  out.append(1, '\'').append(p.string()).append(1, '\'');
  return out;
}

// Joins the words of a shell command with blanks.
std::string command(std::initializer_list<std::string> words) {
  std::string out;
  for (const auto& w : words) out.append(out.empty() ? "" : " ").append(w);
  return out;
}

void run(const std::string& line) {
  if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + line);
}

double seconds_of(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads a file once so that every contender starts from the page cache.
void warm(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buffer(1 << 22);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
  }
}

const Setup& setup() {
  static const Setup s = [] {
    Setup s;
    const char* dir = std::getenv("KELVO_BENCH_DIR");
    const char* mib = std::getenv("KELVO_BENCH_IMAGE_MIB");
    const std::uint64_t size = (mib ? std::strtoull(mib, nullptr, 10) : 1024) * 1024 * 1024;
    s.dir = (dir ? fs::path(dir) : fs::temp_directory_path()) / "kelvo-rom-extract-bench";
    fs::remove_all(s.dir);
    fs::create_directories(s.dir);
    s.image = s.dir / "game.3ds";
    kelvo_fixtures::ImageSpec spec;
    spec.title = kelvo_fixtures::sample_title(4 * 1024 * 1024, size);
    const kelvo_fixtures::ImageInfo info = kelvo_fixtures::write_image_file(spec, s.image);
    const auto& p = *info.slots[0];
    s.romfs_bytes = p.romfs_size;
    s.region = s.dir / "romfs-region.bin";
    // The region as a file of its own, cut out with dd in whole media units.
    run(command({"dd", "if=" + quoted(s.image), "of=" + quoted(s.region), "bs=512",
                 "skip=" + std::to_string(p.romfs_offset / 512), "count=" + std::to_string(p.romfs_size / 512),
                 "status=none"}));
    return s;
  }();
  return s;
}

void BM_ExtractCardImage(benchmark::State& state) {
  const Setup& s = setup();
  const fs::path out = s.dir / "out";
  const fs::path copy = s.dir / "copy.bin";
  double ours = 0, floor = 0, floor_flushed = 0;
  for (auto _ : state) {
    warm(s.image);
    warm(s.region);
    const double f = seconds_of([&] {
      run(command({"cp", quoted(s.region), quoted(copy), "&&", "openssl", "dgst", "-sha256", quoted(copy), ">/dev/null"}));
    });
    fs::remove(copy);
    const double g = seconds_of([&] {
      run(command({"cp", quoted(s.region), quoted(copy), "&&", "sync", quoted(copy), "&&", "openssl", "dgst", "-sha256",
                   quoted(copy), ">/dev/null"}));
    });
    fs::remove(copy);
    const double t = seconds_of([&] {
      auto r = kelvo_rom::extract::extract_decrypted_rom(s.image, out, true, kelvo_base::CancelToken());
      if (!r) throw std::runtime_error(r.error().message);
    });
    (void)kelvo_base::os::remove_tree(out);
    state.SetIterationTime(t);
    ours += t;
    floor += f;
    floor_flushed += g;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["romfs_MiB"] = static_cast<double>(s.romfs_bytes) / (1024.0 * 1024.0);
  state.counters["extract_s"] = ours / n;
  state.counters["floor_s"] = floor / n;
  state.counters["floor_flushed_s"] = floor_flushed / n;
  state.counters["ratio"] = ours / floor;
  state.counters["ratio_flushed"] = ours / floor_flushed;
  state.SetBytesProcessed(static_cast<std::int64_t>(s.romfs_bytes) * state.iterations());
}

BENCHMARK(BM_ExtractCardImage)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(fs::temp_directory_path() / "kelvo-rom-extract-bench", ec);
  if (const char* dir = std::getenv("KELVO_BENCH_DIR")) fs::remove_all(fs::path(dir) / "kelvo-rom-extract-bench", ec);
  return 0;
}
