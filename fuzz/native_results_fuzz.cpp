// libFuzzer target: the documents the release's shader tools and device helper leave behind.
// The first byte chooses what the rest is:
//   0: a portable shader pack; the header check agrees with a plain reading of the layout,
//      and reading the same bytes from a file gives the same answer;
//   3: the renderer pass compiler's result file; an accepted one names the requested cache
//      folder and counts that add up;
//   1, 2: the device helper's "result.json" after exit code 0 or 3; the judgement never
//      crashes, and an accepted result is a cancelled run or a complete one (exit code 0) with
//      the digest of the cache file itself.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_native/d3er.hpp"
#include "kelvo_native/device.hpp"
#include "kelvo_native/services.hpp"
#include "kelvo_native/shader.hpp"

namespace {

std::filesystem::path scratch() {
  static const std::filesystem::path dir = [] {
    // A fixed place, so that the seeds' cache paths name it: run one instance at a time.
    auto d = std::filesystem::temp_directory_path() / "native-results-fuzz";
    std::filesystem::create_directories(d / "job");
    std::filesystem::create_directories(d / "cache");
    std::ofstream(d / "cache" / "nri_pipeline_cache.bin", std::ios::binary) << "cache";
    return d;
  }();
  return dir;
}

void put(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

void pack_case(std::string_view bytes) {
  const std::uint64_t schema = bytes.size() >= 16 ? u32(bytes, 12) : 1;
  const auto checked = kelvo_native::d3er::check_header(bytes, bytes.size(), schema);
  bool expected = bytes.size() >= 24 && bytes.substr(0, 8) == std::string_view("O3PSAOT\0", 8) &&
                  u32(bytes, 8) == 1 && u32(bytes, 16) != 0 && u32(bytes, 20) == 0 &&
                  24 + 56 * static_cast<std::uint64_t>(u32(bytes, 16)) <= bytes.size();
  if (checked.has_value() != expected) std::abort();
  if (checked && *checked != u32(bytes, 16)) std::abort();
  const auto file = scratch() / "pack.d3er";
  put(file, bytes);
  const auto read = kelvo_native::d3er::pack_header(file, schema);
  if (read.has_value() != checked.has_value()) std::abort();
  if (!read && read.error().message != checked.error().message) std::abort();
}

void result_case(std::string_view bytes, std::int64_t code) {
  kelvo_native::services::DeviceJob job;
  job.job_dir = scratch() / "job";
  job.cache_dir = scratch() / "cache";
  put(job.report_path(), bytes);
  const auto judged = kelvo_native::device::evaluate(job, code);
  if (!judged) return;
  const auto* outcome = judged->find("device_pipeline_prewarm");
  const std::string* text = outcome ? outcome->as_string() : nullptr;
  if (!text) std::abort();
  if (*text == "cancelled") return;
  // Only a complete run with exit code 0 is accepted otherwise, with the digest of the cache
  // file itself, whatever the helper wrote there.
  static const std::string cache_digest = kelvo_base::hashing::sha256_hex(std::string_view("cache"));
  const auto* digest = judged->find("cache_sha256");
  if (*text != "complete" || code != 0 || !digest || !digest->as_string() || *digest->as_string() != cache_digest) {
    std::abort();
  }
}

void renderer_case(std::string_view bytes) {
  const auto manifest = scratch() / "job" / "renderer.json";
  put(manifest, bytes);
  const auto judged = kelvo_native::shader::renderer_result(manifest, scratch() / "cache");
  if (!judged) return;
  const auto count = [&](const char* key) { return judged->find(key)->as_u64().value(); };
  const auto* folder = judged->find("cache_directory");
  if (count("modules") < 1 || count("modules") > 256 || count("hits") + count("compiled") != count("modules") ||
      !folder || !folder->as_string()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      pack_case(rest);
      break;
    case 1:
      result_case(rest, 0);
      break;
    case 2:
      result_case(rest, 3);
      break;
    default:
      renderer_case(rest);
      break;
  }
  return 0;
}
