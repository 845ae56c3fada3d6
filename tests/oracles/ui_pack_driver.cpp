// Writes stored ZIP archives, texture-override packs and coverage font packs into a folder for
// ui_pack_oracle.py, with the inputs of each beside it, and prints one JSON line per case
// naming the files (relative to the folder). Usage: ui_pack_driver FOLDER.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/ctxb.hpp"
#include "fixtures/qbf_font.hpp"
#include "fixtures/romfs_level3.hpp"
#include "kelvo_assets/font_pack.hpp"
#include "kelvo_assets/texture_pack.hpp"
#include "kelvo_assets/zip.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace fx = kelvo_fixtures;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using Bytes = std::vector<std::uint8_t>;

// Produces three groups of cases in turn: stored archives, texture packs and font packs. Inputs
// are built in memory by the fixtures and saved through put, the code under test makes its output
// from the same data, and line then prints the record. A record is printed after its files are
// written, so the names in it can be opened. The folder set at the start of main is shared state
// that put and the font packs depend on. The first failure ends the run with 1.
fs::path g_folder;

// The name is relative to g_folder, the same form the JSON records use, so one string serves for
// both. A failure is explained on stderr here, and callers need only return 1.
bool put(const std::string& name, std::span<const std::uint8_t> bytes) {
  if (auto w = kelvo_base::fsutil::atomic_write_bytes(g_folder / name, bytes); !w) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), w.error().message.c_str());
    return false;
  }
  return true;
}

void line(const JsonObject& o) { std::fputs(kelvo_base::legacy_json::compact_line_bytes(JsonValue(o)).c_str(), stdout); }

// Members stay in a vector of pairs because their order counts: they are added to the archive and
// listed in the record in the same sequence.
struct ZipCase {
  std::vector<std::pair<std::string, Bytes>> members;
};

// Copies exactly the characters of the view; no terminating zero ends up in the member's data.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ui_pack_driver FOLDER\n");
    return 2;
  }
  g_folder = kelvo_base::os::path_from_utf8(argv[1]);

  std::vector<ZipCase> zips;
  // An archive with no members at all, followed by one whose single member has no bytes.
  zips.push_back({});
  zips.push_back({{{"empty", {}}}});
  // Mixes names and contents that a writer could treat specially: a name ending in a slash, nested
  // folders, a leading "..", spaces, and text next to binary data.
  zips.push_back({{{"a.txt", text("hello\n")}, {"empty/", {}}, {"dir/sub/b.bin", fx::seeded_bytes(70000, 3)},
                   {"../up and spaces ~.qbf", text("odd but allowed")}, {"manifest.json", text("{\n  \"a\": 1\n}")}}});
  // Pairs a 255-character name holding one byte with a member of 3145733 bytes, which is 3 MiB and
  // 5.
  zips.push_back({{{std::string(255, 'n'), fx::seeded_bytes(1, 9)}, {"big.bin", fx::seeded_bytes(3 * 1024 * 1024 + 5, 4)}}});
  {
    ZipCase many;
    // Sizes run from 0 to 16 and repeat: member 17 is empty and member 20 has 3 bytes. A total of
    // 300 members is more than a single byte can count.
    for (int i = 0; i < 300; ++i) many.members.push_back({"m/" + std::to_string(i), fx::seeded_bytes(i % 17, i)});
    zips.push_back(std::move(many));
  }
  for (std::size_t c = 0; c < zips.size(); ++c) {
    kelvo_assets::zip::StoredZip writer;
    JsonArray members;
    for (std::size_t m = 0; m < zips[c].members.size(); ++m) {
      const auto& [name, data] = zips[c].members[m];
      // Data files are named by case and member number, so the second member of the third case is
      // zip2-1.bin. Member names such as "empty/" or "../up and spaces ~.qbf" could not serve as
      // file names inside the folder.
      const std::string data_file = "zip" + std::to_string(c) + "-" + std::to_string(m) + ".bin";
      if (!put(data_file, data)) return 1;
      members.emplace_back(JsonObject{{"name", JsonValue(name)}, {"data", JsonValue(data_file)}});
      writer.add(name, data);
    }
    const std::string archive = "zip" + std::to_string(c) + ".zip";
    // finish is called on an rvalue, so the writer counts as used up afterwards; a new one is made
    // for the next archive.
    if (!put(archive, std::move(writer).finish())) return 1;
    line(JsonObject{{"kind", JsonValue("zip")}, {"archive", JsonValue(archive)}, {"members", JsonValue(std::move(members))}});
  }

  for (std::uint64_t seed : {1, 2}) {
    const Bytes ctxb = fx::profile_ctxb(seed);
    // The pack is built from the very bytes saved as the .ctxb file, so the two files of a record
    // belong together.
    auto pack = kelvo_assets::texture_pack::build_texture_pack(ctxb);
    if (!pack) {
      std::fprintf(stderr, "texture pack: %s\n", pack.error().message.c_str());
      return 1;
    }
    const std::string stem = "profile" + std::to_string(seed);
    if (!put(stem + ".ctxb", ctxb) || !put(stem + ".z3az", *pack)) return 1;
    line(JsonObject{{"kind", JsonValue("texture")}, {"ctxb", JsonValue(stem + ".ctxb")}, {"pack", JsonValue(stem + ".z3az")}});
  }

  const Bytes hd = fx::hd_latin_font();
  const Bytes eu = fx::build_qbf(fx::latin_qbf(1, fx::LatinRegion::Europe));
  const Bytes us = fx::build_qbf(fx::latin_qbf(1, fx::LatinRegion::America));
  if (!put("hd.qbf", hd) || !put("eu.qbf", eu) || !put("us.qbf", us)) return 1;
  // The pointers choose which font stands at each regional path, and nullptr leaves that path out.
  // The three cases are two different fonts, the American one alone with an empty attribution, and
  // the American font at both paths.
  const struct {
    const Bytes* eu;
    const Bytes* us;
    const char* attribution;
  } fonts[] = {{&eu, &us, "HD font: synthetic test glyphs, drawn by the fixtures"}, {nullptr, &us, ""}, {&us, &us, "x"}};
  for (std::size_t c = 0; c < std::size(fonts); ++c) {
    fx::Level3Tree tree;
    // A file that is not a font lies beside the fonts in each tree, so the pack has to be made
    // from a folder with other content in it.
    tree.files.push_back({"message/readme.txt", text("not a font")});
    JsonObject natives;
    if (fonts[c].eu) {
      tree.files.push_back({"message/eu/ltn16.qbf", *fonts[c].eu});
      // Comparing addresses tells which saved file holds these bytes. In the third case eu points
      // to us, so the European path is recorded with us.qbf.
      natives.insert_or_assign("message/eu/ltn16.qbf", fonts[c].eu == &eu ? "eu.qbf" : "us.qbf");
    }
    if (fonts[c].us) {
      tree.files.push_back({"message/us/ltn16.qbf", *fonts[c].us});
      natives.insert_or_assign("message/us/ltn16.qbf", "us.qbf");
    }
    const std::string stem = "fonts" + std::to_string(c);
    // The tree must be on disk before the next call, which is given paths and not bytes.
    if (!put(stem + ".romfs", fx::build_level3(tree).bytes)) return 1;
    auto manifest = kelvo_assets::font_pack::prepare_font_pack(g_folder / "hd.qbf", g_folder / (stem + ".romfs"),
                                                               g_folder / stem / "font_coverage.zip", fonts[c].attribution);
    if (!manifest) {
      std::fprintf(stderr, "font pack: %s\n", manifest.error().message.c_str());
      return 1;
    }
    line(JsonObject{{"kind", JsonValue("fonts")},
                    {"hd", JsonValue("hd.qbf")},
                    {"natives", JsonValue(std::move(natives))},
                    {"attribution", JsonValue(fonts[c].attribution)},
                    {"archive", JsonValue(stem + "/font_coverage.zip")},
                    {"manifest", JsonValue(std::move(*manifest))}});
  }
  return 0;
}
