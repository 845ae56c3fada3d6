// Writes RomFS images, replacement files and their overlays for mods_overlay_oracle.py, and prints
// one JSON line per case: the image, its service view, the replacements and the overlay with its
// summary (or the refusal). Usage: mods_overlay_driver FOLDER CASES SEED.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "fixtures/romfs_level3.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_mods/overlay.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

// Creates the parent folders first, because opening an ofstream does not make them, and truncates
// so that a longer file from an earlier run leaves no old bytes behind.
void overlay_driver_write(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string overlay_driver_text(const fs::path& p) { return kelvo_base::os::path_to_utf8(p); }

// Indexes 0, 3, 6 and so on take the fixture's sample tree with index + 1 and draw nothing from
// random. The others draw 1 to 12 paths, each with 0 to 2 folders above the file.
kelvo_fixtures::Level3Tree random_tree(std::mt19937_64& random, int index) {
  if (index % 3 == 0) return kelvo_fixtures::sample_level3_tree(index + 1);
  static const char* names[] = {"a.bin", "b.bin", "Z.dat", "scene", "model", "x", "long-name.arc", "0"};
  kelvo_fixtures::Level3Tree tree;
  std::map<std::string, bool> used;
  const int files = 1 + static_cast<int>(random() % 12);
  for (int i = 0; i < files; ++i) {
    std::string path;
    const int depth = static_cast<int>(random() % 3);
    // Folder names end in "-d", which no entry of names does, so one path can't be needed both as
    // a file and as a folder: "a.bin-d/x" can stand beside "a.bin".
    for (int d = 0; d < depth; ++d) path += std::string(names[random() % 8]) + "-d/";
    path += names[random() % 8];
    // A repeated path is dropped, so the tree may hold fewer files than drawn, but the first pass
    // always adds one.
    if (used[path]) continue;
    used[path] = true;
    tree.files.push_back({path, kelvo_fixtures::seeded_bytes(random() % 300, random())});
  }
  return tree;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: mods_overlay_driver FOLDER CASES SEED\n");
    return 2;
  }
  const fs::path folder = kelvo_base::os::path_from_utf8(argv[1]);
  const int cases = std::atoi(argv[2]);
  // One generator feeds all cases in turn, so an added or removed draw changes every later case
  // for the same SEED.
  std::mt19937_64 random(std::strtoull(argv[3], nullptr, 10));
  kelvo_base::CancelToken cancel;
  for (int index = 0; index < cases; ++index) {
    const fs::path dir = folder / ("case" + std::to_string(index));
    const auto tree = random_tree(random, index);
    kelvo_fixtures::Level3Packing packing;
    packing.reverse_order = random() % 2 == 0;
    packing.ivfc = random() % 2 == 0;
    packing.data_gap = static_cast<std::uint32_t>(random() % 3 * 8);
    auto image = kelvo_fixtures::build_level3(tree, packing);
    // Must be taken before the tail is appended below, since it counts from image.base to the
    // current end of the image.
    const std::uint64_t view_size = image.bytes.size() - image.base;
    // Bytes after the view belong to the image, not to the view.
    const auto tail = kelvo_fixtures::seeded_bytes(random() % 40, random());
    image.bytes.insert(image.bytes.end(), tail.begin(), tail.end());
    const fs::path image_path = dir / "romfs.bin";
    overlay_driver_write(image_path, image.bytes);

    kelvo_mods::overlay::Replacements replacements;
    JsonObject replaced;
    for (std::size_t f = 0; f < tree.files.size(); ++f) {
      // Keeps about one file in three. The last file is taken whatever its draw if nothing was
      // chosen before it: with four files and none of the first three picked, f = 3 goes in.
      if (random() % 3 != 0 && !(f + 1 == tree.files.size() && replacements.empty())) continue;
      // One size in five is an exact multiple of 16 (16, 32, 48 or 64), the rest are 1 to 700
      // bytes, so no replacement is empty.
      const std::uint64_t size = random() % 5 == 0 ? 16 * (1 + random() % 4) : 1 + random() % 700;
      // Named by position rather than by tree path, so replacements for files in different folders
      // can't collide.
      const fs::path source = dir / "new" / ("file" + std::to_string(f));
      overlay_driver_write(source, kelvo_fixtures::seeded_bytes(size, random()));
      replacements[tree.files[f].path] = source;
      replaced.insert_or_assign(tree.files[f].path, JsonValue(overlay_driver_text(source)));
    }
    const fs::path overlay_path = dir / "romfs_overlay.z3ed";
    auto built = kelvo_mods::overlay::build_overlay(image_path, image.base, view_size, replacements, overlay_path,
                                                    cancel);
    JsonObject line{{"image", JsonValue(overlay_driver_text(image_path))},
                    {"view_offset", JsonValue(image.base)},
                    {"view_size", JsonValue(view_size)},
                    {"replacements", JsonValue(std::move(replaced))},
                    {"overlay", JsonValue(overlay_driver_text(overlay_path))}};
    // The result has two layers: the outer one fails with an error, the inner one with a refusal.
    // Only when both hold a value is there a summary, so a line carries exactly one of the three
    // keys.
    if (!built) {
      line.insert_or_assign("error", JsonValue(built.error().message));
    } else if (!*built) {
      line.insert_or_assign("refusal", JsonValue(built->error().sentence));
    } else {
      line.insert_or_assign("summary", JsonValue(JsonObject{{"files", JsonValue((*built)->files)},
                                                            {"base_view_bytes", JsonValue((*built)->base_view_bytes)},
                                                            {"appended_bytes", JsonValue((*built)->appended_bytes)}}));
    }
    const std::string text = kelvo_base::legacy_json::compact_line_bytes(JsonValue(std::move(line)));
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  return 0;
}
