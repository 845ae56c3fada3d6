// The water catalog profile (its two JSON forms and its checks), the water roles of texture
// names, and the lenient built-in readers of ZAR, ZSI and CMB files.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "assets_test_support.hpp"
#include "fixtures/model_files.hpp"
#include "fixtures/procedural.hpp"
#include "kelvo_assets/model_catalog.hpp"
#include "kelvo_assets/water.hpp"
#include "kelvo_base/legacy_json.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using assets_test::fails_plainly;
using assets_test::json;
using kelvo_assets::model_catalog::CmbTexture;
using kelvo_assets::model_catalog::Profile;
using kelvo_base::ErrorKind;
using kelvo_fixtures::build_cmb;
using kelvo_fixtures::TextureSpec;

// The cmb numbers sit right at a limit: a four-byte field at texture_data_offset 64 ends at 64 + 4
// = 68, which is header_bytes, so an offset of 65 is already out of bounds. Tests address the
// roles by position, so their order matters.
constexpr const char* kProfileText = R"({
  "title": "t", "revision": 3, "directories": ["scene", "actor"], "suffixes": [".zsi", ".gar"],
  "zsi_magic": "15020a1e",
  "cmb": {"version": 6, "header_bytes": 68, "texture_chunk_offset": 44, "texture_data_offset": 64},
  "water_rules": {"exclude": ["kabe"], "roles": [{"contains": ["taki"], "mask": 4},
                                                 {"contains": ["water", "mizu"], "mask": 1},
                                                 {"contains": ["riv"], "mask": 2}]}})";

// The profile text with one member (a "/"-separated path) replaced by a JSON value.
kelvo_base::JsonValue profile_with(const std::string& path, const std::string& value) {
  kelvo_base::JsonValue v = json(kProfileText);
  kelvo_base::JsonValue* at = &v;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    // On the last part slash is npos, so the count is huge and substr takes the rest of the path.
    const std::string key = path.substr(start, slash - start);
    if (kelvo_base::JsonArray* a = at->as_array()) {
      at = &(*a)[std::stoul(key)];
    } else {
      // The parent must be an object, as the pointer is used unchecked. An absent key is added,
      // which the cases with "cmb/extra" and "unknown" rely on.
      at = &(*at->as_object())[key];
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  *at = json(value);
  return v;
}

TEST(WaterProfile, ObjectAndArrayFormsReadAlike) {
  const auto object_form = Profile::parse(json(kProfileText));
  ASSERT_TRUE(object_form.has_value()) << object_form.error().message;
  // The array form gives the members by position: title, revision, directories, suffixes, magic,
  // cmb, water rules. Its middle role is written as an object with its keys in another order and
  // an unknown one, so the two forms may be nested in each other.
  const auto array_form = Profile::parse(json(R"(["t", 3, ["scene", "actor"], [".zsi", ".gar"], "15020a1e",
      [6, 68, 44, 64], [["kabe"], [[["taki"], 4], {"mask": 1, "contains": ["water", "mizu"], "extra": null},
                                   [["riv"], 2]]]])"));
  ASSERT_TRUE(array_form.has_value()) << array_form.error().message;
  for (const Profile* p : {&*object_form, &*array_form}) {
    EXPECT_EQ(p->title, "t");
    EXPECT_EQ(p->revision, 3u);
    EXPECT_EQ(p->directories, (std::vector<std::string>{"scene", "actor"}));
    EXPECT_EQ(p->cmb.texture_data_offset, 64u);
    ASSERT_EQ(p->water_rules.roles.size(), 3u);
    EXPECT_EQ(p->water_rules.roles[1].mask, 1);
    EXPECT_EQ(p->water_rules.roles[1].contains.back(), "mizu");
  }
  // Extra keys anywhere are ignored.
  EXPECT_TRUE(Profile::parse(profile_with("cmb/extra", "[1, 2]")).has_value());
  EXPECT_TRUE(Profile::parse(profile_with("unknown", "null")).has_value());
}

// A shape fault is a wrong type, a wrong number of members or a number its field cannot hold; a
// bounds fault is a readable value that breaks a rule. For the revision, -1 and 4294967296 do not
// fit 32 unsigned bits (shape), while 0 fits but is refused (bounds).
TEST(WaterProfile, FaultsOfShapeAndOfBounds) {
  constexpr const char* kShape = "invalid water catalog profile";
  constexpr const char* kBounds = "invalid water catalog profile bounds";
  struct Case {
    const char* path;
    const char* value;
    const char* message;
  };
  // A null message means accepted. Each cmb offset needs four bytes inside the header: [6, 12, 8,
  // 0] passes as 8 + 4 = 12, while 9 + 4 = 13 does not. header_bytes is read as 64 bits, so 2^64 -
  // 1 breaks the bounds and 2^64 the shape. A mask must lie in 1 to 15: 16 is out of bounds, 256
  // no longer fits its byte. Non-ASCII letters pass in directories but not in the water rules.
  const Case cases[] = {
      {"revision", "0", kBounds},
      {"revision", "-1", kShape},
      {"revision", "1.5", kShape},
      {"revision", "1.0", kShape},
      {"revision", "true", kShape},
      {"revision", "4294967296", kShape},
      {"revision", "4294967295", nullptr},
      {"title", "\"\"", kBounds},
      {"title", "7", kShape},
      {"title", "null", kShape},
      {"directories", "[]", kBounds},
      {"directories", "\"scene\"", kShape},
      {"directories", "[\"a/b\"]", kBounds},
      {"directories", "[\"a\\\\b\"]", kBounds},
      {"directories", "[\"c:\"]", kBounds},
      {"directories", "[\".\"]", kBounds},
      {"directories", "[\"..\"]", kBounds},
      {"directories", "[\"\"]", kBounds},
      {"directories", "[\"...\"]", nullptr},
      {"directories", "[\"sc\\u00e8ne\"]", nullptr},
      {"suffixes", "[]", kBounds},
      {"suffixes", "[\".zsi\", \"\"]", kBounds},
      {"suffixes", "[1]", kShape},
      {"zsi_magic", "\"15020a1\"", kBounds},
      {"zsi_magic", "\"15020a1e0\"", kBounds},
      {"zsi_magic", "\"15020a1g\"", kBounds},
      {"zsi_magic", "\"15020A1E\"", nullptr},
      {"cmb", "[6, 12, 8, 0]", nullptr},
      {"cmb", "[6, 12, 9, 0]", kBounds},
      {"cmb/header_bytes", "4096", nullptr},
      {"cmb/header_bytes", "11", kBounds},
      {"cmb/header_bytes", "4097", kBounds},
      {"cmb/header_bytes", "18446744073709551615", kBounds},
      {"cmb/header_bytes", "18446744073709551616", kShape},
      {"cmb/texture_data_offset", "65", kBounds},
      {"cmb/texture_chunk_offset", "65", kBounds},
      {"cmb", "[6, 68, 44]", kShape},
      {"cmb", "{\"version\": 6, \"header_bytes\": 68, \"texture_chunk_offset\": 44}", kShape},
      {"cmb", "\"6,68,44,64\"", kShape},
      {"water_rules/exclude", "[]", nullptr},
      {"water_rules/exclude", "[\"\"]", kBounds},
      {"water_rules/exclude", "[\"caf\\u00e9\"]", kBounds},
      {"water_rules/roles", "[]", nullptr},
      {"water_rules/roles/0/mask", "0", kBounds},
      {"water_rules/roles/0/mask", "16", kBounds},
      {"water_rules/roles/0/mask", "15", nullptr},
      {"water_rules/roles/0/mask", "256", kShape},
      {"water_rules/roles/0/contains", "[]", kBounds},
      {"water_rules/roles/0/contains", "[\"\\u00e9\"]", kBounds},
      {"water_rules/roles/0", "[[\"taki\"], 4, 0]", kShape},
      {"water_rules", "null", kShape},
  };
  for (const Case& c : cases) {
    const auto parsed = Profile::parse(profile_with(c.path, c.value));
    if (c.message == nullptr) {
      // gtest evaluates the streamed text only when the check fails, so error() is not called on a
      // parsed profile.
      EXPECT_TRUE(parsed.has_value()) << c.path << " = " << c.value << ": " << parsed.error().message;
    } else {
      EXPECT_TRUE(fails_plainly(parsed, ErrorKind::InvalidInput, c.message)) << c.path << " = " << c.value;
    }
  }
  EXPECT_TRUE(fails_plainly(Profile::parse(json("[1, 2]")), ErrorKind::InvalidInput, kShape));
  EXPECT_TRUE(fails_plainly(Profile::parse(json("\"profile\"")), ErrorKind::InvalidInput, kShape));
}

TEST(WaterProfile, RolesOfTextureNames) {
  // With this edit "water" stands in role 1 (mask 1) and in role 2 (mask 2), so a name holding it
  // shows which role is asked first.
  const Profile profile = *Profile::parse(profile_with("water_rules/roles/2/contains", R"(["riv", "water"])"));
  struct Case {
    const char* name;
    int mask;
  };
  // taki_riv matches role 0 (mask 4) and role 2 (mask 2) and gets 4. KABE_water would match role
  // 1, but the exclusion is applied before the roles.
  const Case cases[] = {
      {"Water_surface", 1},      {"riv_water", 1},   // first matching role wins: 1, not 2
      {"taki_riv", 4},           {"river", 2},       {"KABE_water", 0},  // excluded after lowering
      {"stone", 0},              {"MIZU", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(profile.water_role(c.name), c.mask) << c.name;
  // Entries are used as written: an upper-case entry never occurs in the lowered name.
  const Profile upper = *Profile::parse(profile_with("water_rules/roles/0/contains", R"(["TAKI"])"));
  EXPECT_EQ(upper.water_role("taki"), 0);
  const Profile none = *Profile::parse(profile_with("water_rules/roles", "[]"));
  EXPECT_EQ(none.water_role("water"), 0);
}

TEST(BuiltinWater, RolesOfTextureNames) {
  struct Case {
    const char* name;
    int mask;
  };
  // The near pairs carry the rules. kawa_01 gives 2 though it contains awa, while awa at the
  // start, after an underscore or after a digit gives 0 even with water behind it. ocean_wate
  // counts at the end of the name or before one final newline, but not before two. taki_uvwater
  // gives 4, not the 8 of uvwater. A bare mizu gives 0, while bmizu and mizusoko give 1.
  const Case cases[] = {
      {"Water_a", 1},          {"WATER", 1},        {"kawa_01", 2},       {"x_kawa_y", 2},
      {"awa_01_water", 0},     {"x_awa_water", 0},  {"1awa_water", 0},    {"taki_uvwater", 4},
      {"uvwater", 8},          {"riv", 2},          {"ocean_wate", 1},    {"ocean_wate\n", 1},
      {"ocean_wate\n\n", 0},   {"ocean_wates", 0},  {"niwa_mizu", 0},     {"bmizu", 1},
      {"rm_mizu_01", 1},       {"mizu", 0},         {"stone", 0},         {"wsea", 1},
      {"hwat", 1},             {"sea0", 1},         {"kabe_water", 0},    {"fallmaster_taki", 0},
      {"mizukusa_water", 0},   {"idomizu", 1},      {"mizusoko", 1},      {"water_hikari", 0},
      {"", 0},                 {"kawa_awa_", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(kelvo_assets::water::water_role(c.name), c.mask) << c.name;
}

// Folder, ending and letter case decide together: .zar counts under scene and actor, .zsi under
// scene and there just for names ending in _info.zsi.
TEST(BuiltinWater, ModelFileNames) {
  using kelvo_assets::water::is_model_file;
  EXPECT_TRUE(is_model_file("scene/a.zar"));
  EXPECT_TRUE(is_model_file("actor/a.zar"));
  EXPECT_TRUE(is_model_file("scene/spot00_info.zsi"));
  EXPECT_TRUE(is_model_file("scene/_info.zsi"));
  EXPECT_FALSE(is_model_file("actor/spot00_info.zsi"));
  EXPECT_FALSE(is_model_file("scene/spot00_room_0.zsi"));
  EXPECT_FALSE(is_model_file("scene/a.ZAR"));
  EXPECT_FALSE(is_model_file("scene/a.gar"));
}

// ---- Built-in readers -----------------------------------------------------------------------

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  // Low byte first, so 0x40000000 becomes 00 00 00 40. at() throws on an offset outside the
  // buffer.
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get32(const Bytes& b, std::size_t at) {
  // The top byte is widened before its shift: a byte promotes to int, and 0x80 << 24 does not fit
  // a 32-bit int.
  return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | static_cast<std::uint32_t>(b.at(at + 3)) << 24;
}

TextureSpec etc1(std::string name, std::uint16_t w, std::uint16_t h, std::uint64_t seed) {
  return TextureSpec{std::move(name), w, h, kelvo_fixtures::kEtc1Format, 0, kelvo_fixtures::texture_image(w, h, 4, seed)};
}

std::vector<std::string> names_of(const std::vector<CmbTexture>& listed) {
  std::vector<std::string> out;
  for (const CmbTexture& t : listed) out.push_back(t.name);
  return out;
}

TEST(BuiltinReaders, ZarMembersAndTheirCmbModels) {
  // The .csab member between the models has to be passed over without ending the walk. The byte E9
  // followed by o is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD.
  const Bytes zar = kelvo_fixtures::build_zar({{"a/one.cmb", build_cmb({etc1("one", 8, 8, 1)})},
                                               {"a/x.csab", Bytes(16, 3)},
                                               {"a/two.cmb", build_cmb({etc1("tw\xE9o", 8, 8, 2)})}});
  auto listed = kelvo_assets::water::zar_textures(zar);
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_EQ(names_of(*listed), (std::vector<std::string>{"one", "tw\xEF\xBF\xBDo"}));
  // Not a ZAR (an LzS-compressed one included): nothing, no error.
  for (const Bytes& other : {Bytes{}, Bytes{'Z', 'A', 'R'}, kelvo_fixtures::lzs_compress(zar)}) {
    // Three bytes cannot hold the whole magic and give an empty list, while 23 bytes that begin
    // with all four bytes of it are a truncation error in RefusalsOfCraftedFiles.
    auto none = kelvo_assets::water::zar_textures(other);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
  }
}

TEST(BuiltinReaders, LenientWhereTheStrictReaderRefuses) {
  // A version 7 model, a model whose member runs past the end of the archive (cut there, its
  // image no longer fits), a zero-sized texture (listed with its stored 0) and an unknown
  // format: passed over or listed, never an error.
  kelvo_fixtures::CmbShape v7;
  v7.version = 7;
  TextureSpec zero = etc1("zero_water", 0, 16, 3);
  TextureSpec unknown = etc1("odd_water", 8, 8, 4);
  unknown.format = 0x1111;
  Bytes cut_model = build_cmb({etc1("cut", 8, 8, 5)});
  const Bytes zar = kelvo_fixtures::build_zar({{"v7.cmb", build_cmb({etc1("seven", 8, 8, 1)}, v7)},
                                               {"zero.cmb", build_cmb({zero, unknown})},
                                               {"cut.cmb", cut_model}});
  Bytes cut = zar;
  cut.resize(cut.size() - 8);  // the last member loses its image's end
  auto listed = kelvo_assets::water::zar_textures(cut);
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  // seven, odd_water and cut are passed over. The unknown format drops its own texture alone, as
  // its neighbour in the same model is still listed.
  ASSERT_EQ(names_of(*listed), (std::vector<std::string>{"zero_water"}));
  EXPECT_EQ((*listed)[0].width, 0);
  // The width of 0 is taken as 8 for the size: 128 pixels at 4 bits each make 64 bytes.
  EXPECT_EQ((*listed)[0].base.size(), 64u);  // counted as 8 x 16
}

TEST(BuiltinReaders, ZsiVisitsEveryCmbMagicModelsInsideModelsIncluded) {
  const Bytes inner = build_cmb({etc1("inner", 8, 8, 1)});
  // The outer model's texture image is itself a whole model: the built-in reader lists both.
  TextureSpec holder{"outer", 32, 32, kelvo_fixtures::kEtc1Format, 0, Bytes(512, 0)};
  // The inner model has to fit the 512 bytes of the holder's image (32 x 32 pixels at 4 bits); a
  // larger inner texture needs a larger holder.
  std::copy(inner.begin(), inner.end(), holder.image.begin());
  const Bytes zsi = kelvo_fixtures::build_zsi(0xDEADBEEF, {build_cmb({holder})});
  auto listed = kelvo_assets::water::zsi_textures(zsi);
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  // The outer model's magic comes first in the file, so its texture is listed before the one of
  // the model inside its image.
  EXPECT_EQ(names_of(*listed), (std::vector<std::string>{"outer", "inner"}));
  auto tiny = kelvo_assets::water::zsi_textures(Bytes{'c', 'm', 'b'});
  ASSERT_TRUE(tiny.has_value());
  EXPECT_TRUE(tiny->empty());
}

TEST(BuiltinReaders, RefusalsOfCraftedFiles) {
  const Bytes model = build_cmb({etc1("w", 8, 8, 1)});
  // The word at 44 is the texture chunk's offset, the same place that the profile text gives as
  // texture_chunk_offset.
  const std::size_t chunk = get32(model, 44);
  Bytes no_tex = model;
  no_tex[chunk] = 'x';
  Bytes chunk_outside = model;
  // This offset is 256 below 2^32, so a bounds check that added to it in 32 bits could wrap round
  // to a small number.
  put32(chunk_outside, 44, 0xFFFFFF00);
  Bytes many = model;
  // The word at chunk + 8 is the texture count. The chunk itself is still found, so the fault is
  // truncation, not a missing chunk.
  put32(many, chunk + 8, 0xFFFFFFFF);  // the records run off the end of the data
  Bytes zar = kelvo_fixtures::build_zar({{"m.cmb", model}});
  Bytes zar_type_name = zar;
  // The word at 12 leads to the type table, and the one 8 bytes into its first entry is the offset
  // of the type's name. Set to the archive's size, it leaves no byte in which a NUL could be
  // found.
  put32(zar_type_name, get32(zar, 12) + 8, static_cast<std::uint32_t>(zar.size()));
  Bytes zar_list = zar;
  // The entry's first word is the length of its index list. At four bytes an index this asks for
  // 2^32 bytes, a product that is 0 in 32 bits.
  put32(zar_list, get32(zar, 12), 0x40000000);
  Bytes zar_files = zar;
  put32(zar_files, 16, static_cast<std::uint32_t>(zar.size() - 4));
  Bytes zar_offsets = zar;
  put32(zar_offsets, 20, static_cast<std::uint32_t>(zar.size() - 2));
  Bytes zar_short = {'Z', 'A', 'R', 1, 0, 0, 0, 0, 0, 0};
  // The header's last word, at 20, ends at 24, so 23 bytes are one short of it.
  zar_short.resize(23);
  Bytes zar_types_outside = zar;
  put32(zar_types_outside, 12, 0xFFFFFFF0);
  struct Case {
    const char* name;
    std::function<kelvo_base::Result<std::vector<CmbTexture>>(const Bytes&)> read;
    Bytes data;
    const char* message;
  };
  const auto zsi = [](const Bytes& b) { return kelvo_assets::water::zsi_textures(b); };
  const auto zar_read = [](const Bytes& b) { return kelvo_assets::water::zar_textures(b); };
  // In the last row the fault lies inside a member: zar_textures passes the model's error on,
  // where it skips a version 7 or cut model.
  const Case cases[] = {
      {"chunk without tex", zsi, no_tex, "CMB texture chunk is missing"},
      {"chunk past the end", zsi, chunk_outside, "CMB texture chunk is missing"},
      {"records past the end", zsi, many, "Model file is truncated"},
      {"ZAR of 23 bytes", zar_read, zar_short, "Model file is truncated"},
      {"ZAR type table past the end", zar_read, zar_types_outside, "Model file is truncated"},
      {"ZAR type name without NUL", zar_read, zar_type_name, "ZAR name is not terminated"},
      {"ZAR index list past the end", zar_read, zar_list, "Model file is truncated"},
      {"ZAR file table past the end", zar_read, zar_files, "Model file is truncated"},
      {"ZAR data offsets past the end", zar_read, zar_offsets, "Model file is truncated"},
      {"ZAR with a model lacking tex", zar_read, kelvo_fixtures::build_zar({{"m.cmb", no_tex}}),
       "CMB texture chunk is missing"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(fails_plainly(c.read(c.data), ErrorKind::InvalidInput, c.message)) << c.name;
  }
}

}  // namespace
