// Builds USA RomFS images of the second-region fixture packed in several ways, rewrites each
// into its European service view with kelvo_catalog, and prints one JSON line per case for
// region_assets_oracle.py: the input, the output and the tree the output must hold.
#include <cstdio>
#include <filesystem>
#include <string>

#include "fixtures/romfs_level3.hpp"
#include "fixtures/second_region.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/region_assets.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

}  // namespace

// Runs every packing through the same steps and stops with status 1 at the first failed write or
// rewrite. Lines already printed for earlier cases remain.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: region_assets_driver WORK_FOLDER\n");
    return 2;
  }
  const fs::path work = argv[1];
  struct Case {
    const char* name;
    kelvo_fixtures::Level3Packing packing;
  };
  // Fields not named keep the defaults of Level3Packing, so the reversed case has the same ivfc
  // setting as the first one. C++ requires the named fields to follow their declaration order.
  const Case cases[] = {
      {"ivfc", {}},
      {"bare", {.ivfc = false}},
      {"one-bucket", {.dir_buckets = 1, .file_buckets = 1, .ivfc = false}},
      {"reversed-gaps", {.dir_buckets = 5, .file_buckets = 11, .reverse_order = true, .data_gap = 32, .table_gap = 8}},
  };
  // Built once, outside the loop, because the packing of the input must make no difference to the
  // tree that comes out.
  const kelvo_fixtures::Level3Tree expected = kelvo_fixtures::european_level3_tree();
  JsonArray files, directories;
  // Each file becomes a pair of path and SHA-256, so contents can be checked without printing
  // them.
  for (const auto& f : expected.files)
    files.push_back(JsonValue(JsonArray{JsonValue(f.path), JsonValue(kelvo_base::hashing::sha256_hex(
                                                               std::span<const std::uint8_t>(f.data)))}));
  for (const auto& d : expected.directories) directories.push_back(JsonValue(d));
  for (const Case& c : cases) {
    // Each case has its own folder, and the output sits one level below the input, so the two
    // images never share a path.
    const fs::path folder = work / c.name;
    const fs::path input = folder / "usa-romfs.bin";
    const fs::path output = folder / "out" / "romfs.bin";
    const auto image = kelvo_fixtures::build_level3(kelvo_fixtures::usa_level3_tree(), c.packing);
    if (auto w = kelvo_base::fsutil::atomic_write_bytes(input, std::span<const std::uint8_t>(image.bytes)); !w) {
      std::fprintf(stderr, "%s: %s\n", c.name, w.error().message.c_str());
      return 1;
    }
    auto report = kelvo_catalog::region_assets::normalize_romfs(input, output, kelvo_base::CancelToken());
    if (!report) {
      std::fprintf(stderr, "%s: %s\n", c.name, report.error().message.c_str());
      return 1;
    }
    // The files and directories arrays are copied in rather than moved, since each later case
    // prints them again.
    JsonObject line{{"case", JsonValue(c.name)},
                    {"input", JsonValue(kelvo_base::os::path_to_utf8(input))},
                    {"output", JsonValue(kelvo_base::os::path_to_utf8(output))},
                    {"report", *report},
                    {"files", JsonValue(files)},
                    {"directories", JsonValue(directories)}};
    // The dumped text has no line end of its own, so the next call adds it to keep one case per
    // line.
    std::fputs(kelvo_base::legacy_json::dumps(JsonValue(std::move(line)), {}).c_str(), stdout);
    std::fputs("\n", stdout);
  }
  return 0;
}
