// Builds process manifests of synthetic titles, most of them consistent and many broken in one
// or several fields, and prints what kelvo_prepare made of each as one JSON line for
// process_manifest_oracle.py to rebuild independently from the files themselves.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/exheader.hpp"
#include "fixtures/procedural.hpp"
#include "fixtures/romfs_builder.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_prepare/process_manifest.hpp"

namespace {

namespace fs = std::filesystem;
namespace fx = kelvo_fixtures;

void write(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  fx::FileSink sink(p);
  if (!bytes.empty()) sink.write_at(0, bytes);
  sink.close();
}

// The result brings its own quotation marks, which is why the printf format in main puts none
// around its %s fields.
std::string json_text(std::string_view text) {
  std::string out;
  kelvo_base::legacy_json::write_string(out, text, true);
  return out;
}

// Draws one entry with equal odds per position, so listing a value twice doubles its chance.
template <class T>
T pick(fx::Rng& rng, std::initializer_list<T> values) {
  return *(values.begin() + rng.below(values.size()));
}

// A consistent layout most of the time, with some fields pushed over an edge at random.
fx::ExheaderFields random_fields(fx::Rng& rng) {
  fx::ExheaderFields f;
  // One title in three is wild. That only allows odd values, field by field, so a wild title can
  // still come out consistent.
  const bool wild = rng.below(3) == 0;
  auto pages = [&] { return static_cast<std::uint32_t>(wild && rng.below(8) == 0 ? 0 : 1 + rng.below(4)); };
  // Gives a size from 1 to the whole mapped range: two pages allow 1 to 0x2000. The wild edge is
  // one byte too many, 0x2001. Zero pages give 0 without drawing, as there is no range to draw
  // from.
  auto code_size = [&](std::uint32_t p) {
    const std::uint32_t mapped = p * 0x1000;
    if (wild && rng.below(8) == 0) return mapped + 1;
    return mapped == 0 ? 0u : static_cast<std::uint32_t>(mapped - rng.below(mapped));
  };
  auto gap = [&] { return static_cast<std::uint32_t>(rng.below(3) * 0x1000); };
  // An offset of 0x10 takes the segment off its page boundary. An offset of -0x1000 makes it
  // overlap the one before if gap gave 0, but merely cancels a gap of one page.
  auto skew = [&]() -> std::int64_t {
    if (!wild) return 0;
    switch (rng.below(10)) {
      case 0: return 0x10;
      case 1: return -0x1000;
      default: return 0;
    }
  };
  const std::uint32_t base = pick<std::uint32_t>(rng, {0x00100000, 0x00100000, 0x0FF00000, 0x0FFD0000});
  // The size depends on the page count just drawn, so it starts at 0 and is filled in by the next
  // line; ro and data follow the same pattern.
  f.text = {base, pages(), 0};
  f.text.size = code_size(f.text.pages);
  // Starts where the mapped pages of text end: text at 0x100000 with two pages and a gap of 0x1000
  // puts ro at 0x103000.
  f.ro = {static_cast<std::uint32_t>(f.text.address + f.text.pages * 0x1000 + gap() + skew()), pages(), 0};
  f.ro.size = code_size(f.ro.pages);
  f.data = {static_cast<std::uint32_t>(f.ro.address + f.ro.pages * 0x1000 + gap() + skew()), pages(), 0};
  f.data.size = code_size(f.data.pages);
  f.stack_size = wild ? pick<std::uint32_t>(rng, {0, 0x1000, 0x1001, 0x4000, 0x20000, 0x10000000, 0xFFFFF000})
                      : static_cast<std::uint32_t>((1 + rng.below(16)) * 0x1000);
  f.bss_size = static_cast<std::uint32_t>(rng.below(4) == 0 ? 0 : rng.below(0x30000));
  f.memory_mode = static_cast<std::uint8_t>(wild ? rng.below(256) : pick<std::uint8_t>(rng, {0, 2, 3, 4, 5, 6, 7, 0x30}));
  f.priority = static_cast<std::uint8_t>(rng.below(64));
  // The explicit lengths keep the zero bytes inside these titles. Built from the bare literal,
  // "\0abc" would end at its first byte and become empty.
  f.title = pick<std::string>(rng, {"KELVOFIX", "ABCDEFGH", std::string("zel\0da", 6), std::string("\0abc", 4),
                                    std::string("ab\0\xe9\xff", 5), "name-is-longer-than-8",
                                    wild ? std::string("ti\x80tle", 6) : "title"});
  f.file_size = wild ? pick<std::size_t>(rng, {0x800, 0x3FF, 0x400, 0xC00, 0x10}) : 0x800;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <folder> <seed> <cases>\n", argv[0]);
    return 2;
  }
  const fs::path dir = kelvo_base::os::path_from_utf8(argv[1]);
  fx::Rng rng(std::strtoull(argv[2], nullptr, 10));
  const int count = std::atoi(argv[3]);

  // The RomFS forms a title may come with; only their first bytes and size matter here.
  const fx::RomfsTree tree = fx::sample_tree(0x4000, 3);
  std::vector<std::pair<std::string, fs::path>> romfs;
  auto add_romfs = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    romfs.emplace_back(name, dir / ("romfs-" + name + ".bin"));
    write(romfs.back().second, bytes);
  };
  // This and the next entry must stay first in the list: the case loop takes one of romfs[0] and
  // romfs[1] directly in three cases out of four.
  add_romfs("ivfc", fx::build_romfs(tree));
  add_romfs("level3", fx::build_romfs_level3(tree));
  std::vector<std::uint8_t> superblock(0x1000, 0);
  superblock[0] = 'I', superblock[1] = 'V', superblock[2] = 'F', superblock[3] = 'C';
  add_romfs("superblock-only", superblock);
  // Starts as a copy of the superblock image, so the two differ only in the six bytes that follow
  // offset 0x1000.
  std::vector<std::uint8_t> other_level3 = superblock;
  other_level3.insert(other_level3.end(), {0x29, 0, 0, 0, 1, 2});
  add_romfs("ivfc-other-header", other_level3);
  add_romfs("empty", {});
  add_romfs("short", {0x28, 0});
  add_romfs("neither", {'N', 'C', 'C', 'H', 0, 0, 0, 0});
  fs::create_directories(dir / "romfs-folder.bin");
  romfs.emplace_back("folder", dir / "romfs-folder.bin");
  // Only the path is recorded; nothing is written for it.
  romfs.emplace_back("missing", dir / "romfs-missing.bin");

  for (int i = 0; i < count; ++i) {
    const fx::ExheaderFields f = random_fields(rng);
    const std::string stem = "case-" + std::to_string(i);
    const fs::path exheader = dir / (stem + "-exheader.bin");
    const fs::path code = dir / (stem + "-code.bin");
    write(exheader, fx::build_exheader(f));
    std::vector<std::uint8_t> code_bytes = fx::code_for(f, static_cast<std::uint64_t>(i));
    // In about one case of twelve the code file grows by one byte or by a whole page after
    // code_for sized it from the fields.
    if (rng.below(12) == 0) code_bytes.resize(code_bytes.size() + (rng.below(2) ? 0x1000 : 1));
    write(code, code_bytes);
    // Both branches name elements of romfs, so the binding refers into the vector without a copy.
    // The list must not grow inside this loop.
    const auto& [romfs_kind, romfs_path] = rng.below(4) == 0 ? romfs[rng.below(romfs.size())] : romfs[rng.below(2)];
    // Some paths reach their file through a detour that resolution removes.
    const fs::path code_arg = rng.below(4) == 0 ? dir / "." / (stem + "-code.bin") : code;

    auto manifest = kelvo_prepare::process_manifest::build_manifest(exheader, code_arg, romfs_path,
                                                                    kelvo_base::CancelToken());
    std::string outcome;
    // A failed build is a result to report, not a reason to stop. The manifest goes into its own
    // file and the line carries its path, while an error message stands in the line itself.
    if (manifest) {
      const fs::path out = dir / (stem + "-manifest.json");
      const std::string text = kelvo_base::legacy_json::pretty_file_bytes(*manifest);
      write(out, std::vector<std::uint8_t>(text.begin(), text.end()));
      outcome = "\"manifest\": " + json_text(kelvo_base::os::path_to_utf8(out));
    } else {
      outcome = "\"error\": " + json_text(manifest.error().message);
    }
    std::printf("{\"case\": %d, \"exheader\": %s, \"code\": %s, \"romfs\": %s, \"romfs_kind\": %s, %s}\n", i,
                json_text(kelvo_base::os::path_to_utf8(exheader)).c_str(),
                json_text(kelvo_base::os::path_to_utf8(code_arg)).c_str(),
                json_text(kelvo_base::os::path_to_utf8(romfs_path)).c_str(), json_text(romfs_kind).c_str(),
                outcome.c_str());
  }
  return 0;
}
