// Writes the cases the Python oracle checks: RomFS images with the fingerprints this program
// computes for them, and the characters that recipe labels trim as white space.
//
//   catalog_oracle_cases <folder>
//
// creates <folder>/romfs/<n>.bin, <folder>/romfs_cases.json and <folder>/label_spaces.json.
#include <cstdio>
#include <filesystem>
#include <string>

#include "fixtures/romfs_level3.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/recipes.hpp"
#include "kelvo_catalog/romfs_identity.hpp"

namespace fs = std::filesystem;
namespace fx = kelvo_fixtures;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

namespace {

// Encodes a code point in one to three bytes, so it must be below 0x10000, which the loop in main
// respects. U+00A0 becomes C2 A0 and U+2003 becomes E2 80 83.
std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Prints the reason for a failure itself, so main only has to return 1.
bool write(const fs::path& path, const JsonValue& value) {
  auto written = kelvo_base::fsutil::atomic_write_json(path, value);
  if (!written) std::fprintf(stderr, "%s\n", written.error().message.c_str());
  return written.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: catalog_oracle_cases <folder>\n");
    return 2;
  }
  const fs::path out = kelvo_base::os::path_from_utf8(argv[1]);

  // The tree says what an image contains, the packing how it is laid out.
  struct Case {
    fx::Level3Tree tree;
    fx::Level3Packing packing;
  };
  std::vector<Case> cases;
  // An empty tree covers the image without any files or directories.
  cases.push_back({fx::Level3Tree{}, {}});
  cases.push_back({fx::sample_level3_tree(1), {}});
  // The same tree as the case before in a very different layout: a single directory bucket, two
  // file buckets, reversed order, gaps in the data and no IVFC wrapper.
  cases.push_back({fx::sample_level3_tree(1), {.dir_buckets = 1, .file_buckets = 2, .reverse_order = true,
                                               .data_gap = 300, .ivfc = false}});
  cases.push_back({fx::sample_level3_tree(2), {.table_gap = 64}});
  {
    // Names that need escapes in the description: quotes, backslash-free controls, DEL.
    fx::Level3Tree t;
    t.directories = {"sp ace", "q\"uote"};
    // The file lies in a directory listed just above, and its name holds a real tab followed by
    // "here.bin". The last name below begins with U+2028, the line separator, written as its three
    // UTF-8 bytes.
    t.files = {{"q\"uote/tab\there.bin", fx::seeded_bytes(9, 7)},
               {"ctl\x01\x7f.bin", fx::seeded_bytes(1, 8)},
               {"\xE2\x80\xA8line.bin", fx::seeded_bytes(4, 9)}};
    cases.push_back({t, {}});
  }

  JsonArray results;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The position in the list names the file, so a case inserted in the middle renumbers all
    // images after it.
    const auto image = fx::build_level3(cases[i].tree, cases[i].packing);
    const std::string name = "romfs/" + std::to_string(i) + ".bin";
    const fs::path path = out / kelvo_base::os::path_from_utf8(name);
    // The image has to be on disk first, because the fingerprint is computed from the path and not
    // from the bytes in memory.
    auto written = kelvo_base::fsutil::atomic_write_bytes(path, std::span<const std::uint8_t>(image.bytes));
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().message.c_str());
      return 1;
    }
    auto fp = kelvo_catalog::romfs_identity::fingerprint(path, kelvo_base::CancelToken());
    if (!fp) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), fp.error().message.c_str());
      return 1;
    }
    // The name is relative to the output folder, so the folder can be moved before it is checked.
    JsonObject entry{{"file", JsonValue(name)}, {"fingerprint", fp->to_value()}};
    results.push_back(JsonValue(std::move(entry)));
  }
  if (!write(out / "romfs_cases.json", JsonValue(std::move(results)))) return 1;

  // Every character of the Basic Multilingual Plane (surrogates aside) that a label drops when
  // it forms the whole region.
  JsonArray spaces;
  for (char32_t cp = 0; cp < 0x10000; ++cp) {
    // Surrogates have no valid UTF-8 form, so utf8 must not be given one.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const JsonObject recipe{{"title", JsonValue("T")}, {"region", JsonValue(utf8(cp))}};
    // The label equals the bare title only if nothing of the region is left after trimming; a
    // character that is kept makes it longer. The code point is stored as a number, which avoids
    // writing invisible characters to the JSON.
    if (kelvo_catalog::recipes::recipe_label(recipe, "") == "T") spaces.push_back(JsonValue(static_cast<unsigned>(cp)));
  }
  if (!write(out / "label_spaces.json", JsonValue(std::move(spaces)))) return 1;
  return 0;
}
