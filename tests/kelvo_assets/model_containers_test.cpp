// The strict readers of the game's model containers (LzS, GAR, ZSI, CMB) as a water catalog
// profile drives them, each refusal shown on crafted bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "assets_test_support.hpp"
#include "fixtures/model_files.hpp"
#include "fixtures/procedural.hpp"
#include "kelvo_assets/model_catalog.hpp"
#include "kelvo_assets/water.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using assets_test::fails_plainly;
using kelvo_assets::model_catalog::CmbTexture;
using kelvo_assets::model_catalog::Profile;
using kelvo_assets::model_catalog::unpack_lzs;
using kelvo_base::ErrorKind;
using kelvo_fixtures::build_cmb;
using kelvo_fixtures::build_gar;
using kelvo_fixtures::build_zsi;
using kelvo_fixtures::TextureSpec;

// Writes little-endian, low byte first, whatever the host's byte order: 0x4000001 becomes 01 00 00
// 04. The buffer must already reach at + 4, since at() throws instead of growing it, so a wrong
// patch offset fails the test and leaves other memory alone.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}
// Same little-endian order and bounds rule as put32, for the two-byte fields such as a texture's
// width and height or the GAR member count.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b.at(at) = static_cast<std::uint8_t>(v);
  b.at(at + 1) = static_cast<std::uint8_t>(v >> 8);
}
// The top byte is cast before its shift because bytes promote to int, and a value of 0x80 or more
// moved up by 24 would land in the sign bit. The three lower bytes fit in an int without the cast.
std::uint32_t get32(const Bytes& b, std::size_t at) {
  return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | static_cast<std::uint32_t>(b.at(at + 3)) << 24;
}

// Puts a 16-byte header before the stream: the magic with its fourth byte 1, four zero bytes, the
// declared unpacked size at 8 and the stream's length at 12. The length comes from the stream
// itself, so a case that wants it wrong has to patch offset 12 afterwards; the declared size is
// free to disagree with what the stream yields.
Bytes lzs_header(std::uint32_t declared, const Bytes& stream) {
  Bytes b = {'L', 'z', 'S', 1, 0, 0, 0, 0};
  b.resize(16);
  put32(b, 8, declared);
  put32(b, 12, static_cast<std::uint32_t>(stream.size()));
  b.insert(b.end(), stream.begin(), stream.end());
  return b;
}

// Parsed on the first call and then shared by the tests, which is why it is handed out as const.
// The result is dereferenced without a check, so the fixture profile must parse. Tests that need
// another layout edit their own copy of the JSON and parse that.
const Profile& fixture_profile() {
  static const Profile profile = *Profile::parse(kelvo_base::JsonValue(kelvo_fixtures::water_profile()));
  return profile;
}

// Type 0 goes with this format, and the image is made for 4 bits per pixel. Different seeds are
// passed so that textures within one model need not share their bytes.
TextureSpec etc1(std::string name, std::uint16_t w, std::uint16_t h, std::uint64_t seed) {
  return TextureSpec{std::move(name), w, h, kelvo_fixtures::kEtc1Format, 0, kelvo_fixtures::texture_image(w, h, 4, seed)};
}

// ---- LzS ---------------------------------------------------------------------------------

TEST(Lzs, RoundTripsThroughTheEncoder) {
  // The inputs range from well compressible to random. Ring positions have 12 bits, so 70000 and
  // 9000 bytes also run past the end of a 4096-byte ring more than once, and the single byte
  // covers a flag group that is left mostly unused.
  for (const Bytes& plain : {kelvo_fixtures::repetitive_bytes(70000, 3), kelvo_fixtures::code_like_bytes(5000, 4),
                             kelvo_fixtures::random_bytes(300, 5), Bytes(9000, 0), Bytes(1, 7)}) {
    const Bytes packed = kelvo_fixtures::lzs_compress(plain);
    auto back = unpack_lzs(packed);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, plain);
  }
}

TEST(Lzs, DataWithoutTheMagicComesBackUnchanged) {
  // The magic is four bytes long, including the 1. An empty input, the three letters alone and a
  // fourth byte of 2 all count as plain data, so they succeed instead of being refused as damaged
  // LzS.
  for (const Bytes& data : {Bytes{}, Bytes{'L', 'z', 'S'}, Bytes{'L', 'z', 'S', 2, 9, 9}, Bytes{'G', 'A', 'R', 2}}) {
    auto out = unpack_lzs(data);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, data);
  }
}

TEST(Lzs, StreamsAreDecodedBitByBit) {
  struct Case {
    const char* name;
    Bytes file;
    Bytes plain;
  };
  // Flag bits are taken from the lowest up: 1 is a literal, 0 a two-byte reference. In a reference
  // the first byte is the low part of the ring position, the second byte's high half gives the top
  // four bits, and its low half is the length less 3. So EE F3 is position 0xFEE and length 3 + 3
  // = 6, and flag 0x03 means two literals followed by a reference.
  const Case cases[] = {
      // Literals 'a' 'b', then ring position 0xFEE (where 'a' went) for 6 bytes: the copy
      // overtakes the write position and repeats what it has just written.
      {"overlapping copy", lzs_header(8, {0x03, 'a', 'b', 0xEE, 0xF3}), Bytes{'a', 'b', 'a', 'b', 'a', 'b', 'a', 'b'}},
      // A reference before anything was written copies the ring's initial zeros.
      {"reference into the fresh ring", lzs_header(4, {0x02, 0x00, 0x00, 'z'}), Bytes{0, 0, 0, 'z'}},
      // Literals reach the declared size: the rest of the input, even a broken flag, is ignored.
      {"input after the end", lzs_header(2, {0xFF, 'x', 'y', 0x00, 0xFF, 0xFF}), Bytes{'x', 'y'}},
  };
  for (const Case& c : cases) {
    auto out = unpack_lzs(c.file);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message;
    EXPECT_EQ(*out, c.plain) << c.name;
  }
}

TEST(Lzs, MalformedFilesAreRefused) {
  // The stream holds five bytes, flag included, so a stored length of 4 is one short. The declared
  // size of 4 would otherwise fit the four literals, which leaves the length field as the only
  // thing to refuse.
  Bytes wrong_size = lzs_header(4, {0xFF, 1, 2, 3, 4});
  put32(wrong_size, 12, 4);
  struct Case {
    const char* name;
    Bytes file;
    const char* message;
  };
  // The truncated header keeps its magic, so it must fail and not pass through as plain data. The
  // oversized reference F1 asks for 1 + 3 = 4 bytes after one literal, 5 in all against a declared
  // 4. Nine declared bytes need a second flag byte, because the first covers only eight literals.
  const Case cases[] = {
      {"header cut at 15 bytes", Bytes{'L', 'z', 'S', 1, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0}, "model read out of bounds"},
      {"declares nothing", lzs_header(0, {0xFF}), "invalid LzS extent"},
      {"declares one byte above 64 MiB", lzs_header(0x4000001, {0xFF}), "invalid LzS extent"},
      {"declares 4 GiB", lzs_header(0xFFFFFFFF, {0xFF}), "invalid LzS extent"},
      {"compressed size differs from the file", wrong_size, "invalid LzS extent"},
      {"reference beyond the declared size", lzs_header(4, {0x01, 'a', 0xEE, 0xF1}), "oversized LzS reference"},
      {"no flag byte", lzs_header(1, {}), "model read out of bounds"},
      {"literal missing", lzs_header(3, {0xFF, 'a'}), "model read out of bounds"},
      {"reference cut after one byte", lzs_header(8, {0x00, 0xEE}), "model read out of bounds"},
      {"second flag byte missing", lzs_header(9, {0xFF, 1, 2, 3, 4, 5, 6, 7, 8}), "model read out of bounds"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(fails_plainly(unpack_lzs(c.file), ErrorKind::InvalidInput, c.message)) << c.name;
  }
}

TEST(Lzs, NothingIsReservedForARefusedSize) {
  // Resetting just before the call keeps earlier tests' allocations out of the measurement. The
  // small input built inside the measured expression still counts, which is why the bound is 1 MiB
  // and not zero.
  assets_test::reset_largest_allocation();
  EXPECT_FALSE(unpack_lzs(lzs_header(0xFFFFFFFF, {0xFF, 1})).has_value());
  EXPECT_LT(assets_test::largest_allocation(), std::size_t{1} << 20);
  // The largest allowed size is reserved once, in one piece, and no more.
  assets_test::reset_largest_allocation();
  // 0x4000000 is exactly 64 MiB and passes the extent check, so the output is reserved before the
  // stream runs out after one literal. The call still fails; the exact equality below would break
  // if the buffer grew in steps or were reserved with slack.
  EXPECT_FALSE(unpack_lzs(lzs_header(0x4000000, {0xFF, 1})).has_value());
  EXPECT_EQ(assets_test::largest_allocation(), std::size_t{0x4000000});
}

// ---- CMB -----------------------------------------------------------------------------------

TEST(StrictCmb, ListsTexturesBorrowingTheirFullSizeImage) {
  // 64 x 32 pixels at 4 bits are 1024 bytes, the size expected of the borrowed view below.
  const TextureSpec a = etc1("lake", 64, 32, 1);
  TextureSpec tiny = etc1("four", 4, 4, 2);  // counts as 8 x 8: 32 bytes
  TextureSpec named16 = etc1("sixteen_letters!", 8, 8, 3);
  TextureSpec unknown = etc1("unknown_fmt", 8, 8, 4);
  // With type 0 this format has no bits per pixel, so the texture is passed over without failing
  // the model. Four textures go in and three come out, which makes the 16-character name the entry
  // at index 2. That name must come back whole.
  unknown.format = 0x6759;
  const Bytes model = build_cmb({a, tiny, unknown, named16});
  std::vector<CmbTexture> out;
  ASSERT_TRUE(fixture_profile().cmb_textures(model, out).has_value());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].name, "lake");
  EXPECT_EQ(out[0].base.size(), 1024u);  // 64 x 32 at 4 bits
  EXPECT_TRUE(std::equal(out[0].base.begin(), out[0].base.end(), a.image.begin()));
  EXPECT_GE(out[0].base.data(), model.data());  // borrowed, not copied
  EXPECT_LT(out[0].base.data(), model.data() + model.size());
  EXPECT_EQ(out[1].base.size(), 32u);
  EXPECT_EQ(out[2].name, "sixteen_letters!");
}

TEST(StrictCmb, NoTextureDataBaseListsNothing) {
  kelvo_fixtures::CmbShape shape;
  // A model without texture data is a success with an empty list, not an error, even though a
  // texture was given to the builder.
  shape.no_texture_data = true;
  std::vector<CmbTexture> out;
  ASSERT_TRUE(fixture_profile().cmb_textures(build_cmb({etc1("w", 8, 8, 1)}, shape), out).has_value());
  EXPECT_TRUE(out.empty());
}

TEST(StrictCmb, MalformedModelsAreRefused) {
  // 16 x 16 pixels at 4 bits give a 128-byte image; the cases below that use 127 are one byte
  // short of it.
  const Bytes good = build_cmb({etc1("water", 16, 16, 1)});
  // The offsets are read from the built model instead of being written down, so the patches keep
  // hitting the right fields if the builder moves the chunk. Offset 44 of the header holds the
  // texture chunk's position.
  const std::size_t chunk = get32(good, 44);
  // The chunk begins with its tag, has the record count at + 8 and the first record at + 12.
  // Within a record the patches use the data size at + 0, width at + 8, height at + 10 and the
  // image offset at + 16.
  const std::size_t record = chunk + 12;
  // Edits a fresh copy, so one case's damage never reaches another and each model differs from the
  // good one only by its own edit.
  const auto patched = [&](const std::function<void(Bytes&)>& edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  struct Case {
    const char* name;
    Bytes model;
    const char* message;
  };
  TextureSpec high_name = etc1("x", 8, 8, 2);
  high_name.name = "caf\xC3\xA9";
  high_name.format = 0x1234;  // unknown: passed over, but its name is still checked
  // The header is 68 bytes, so 67 is the longest cut that must fail. Offsets near 4 GiB would wrap
  // to small values if an end were added up in 32 bits, and must be refused all the same. In the
  // last case the image's bytes are still in the buffer, but the model's own size field ends one
  // byte before them: 127 of 128 fit. The declared size is the limit, not the slice.
  const Case cases[] = {
      {"shorter than the header", Bytes(good.begin(), good.begin() + 67), "model read out of bounds"},
      {"three bytes", Bytes{'c', 'm', 'b'}, "model read out of bounds"},
      {"wrong magic", patched([](Bytes& b) { b[0] = 'C'; }), "unsupported CMB header/version"},
      {"other version", patched([](Bytes& b) { put32(b, 8, 7); }), "unsupported CMB header/version"},
      {"model size below the header", patched([](Bytes& b) { put32(b, 4, 67); }), "invalid CMB extent"},
      {"model size past the slice", patched([&](Bytes& b) { put32(b, 4, static_cast<std::uint32_t>(b.size() + 1)); }),
       "model read out of bounds"},
      {"chunk offset past the model", patched([&](Bytes& b) { put32(b, 44, static_cast<std::uint32_t>(b.size() - 3)); }),
       "model read out of bounds"},
      {"chunk offset at 4 GiB", patched([](Bytes& b) { put32(b, 44, 0xFFFFFFFF); }), "model read out of bounds"},
      {"chunk without tex", patched([&](Bytes& b) { b[chunk] = 'T'; }), "missing CMB texture chunk"},
      {"more records than the model holds", patched([&](Bytes& b) { put32(b, chunk + 8, 0x0FFFFFFF); }),
       "model read out of bounds"},
      {"non-ASCII name of an unknown format", build_cmb({high_name}), "non-ASCII model name"},
      {"zero width", patched([&](Bytes& b) { put16(b, record + 8, 0); }), "invalid CMB base mip extent"},
      {"zero height", patched([&](Bytes& b) { put16(b, record + 10, 0); }), "invalid CMB base mip extent"},
      {"data size below the base level", patched([&](Bytes& b) { put32(b, record, 127); }),
       "invalid CMB base mip extent"},
      {"image past the model", patched([&](Bytes& b) { put32(b, record + 16, 0xFFFFFF00); }),
       "model read out of bounds"},
      {"image one byte past the model size",
       patched([&](Bytes& b) { put32(b, 4, get32(b, 64) + get32(b, record + 16) + 127); }), "model read out of bounds"},
  };
  for (const Case& c : cases) {
    std::vector<CmbTexture> out;
    EXPECT_TRUE(fails_plainly(fixture_profile().cmb_textures(c.model, out), ErrorKind::InvalidInput, c.message))
        << c.name;
  }
}

TEST(StrictCmb, TheProfileLayoutPlacesTheHeaderFields) {
  // In order: version 9, a 32-byte header, the chunk offset stored at 20, the texture data offset
  // stored at 28, and texture data present. The JSON below must repeat the same four numbers, or
  // the reader looks for the fields in the wrong places.
  kelvo_fixtures::CmbShape shape{9, 32, 20, 28, false};
  const Bytes model = build_cmb({etc1("w", 8, 8, 1)}, shape);
  auto json = kelvo_fixtures::water_profile();
  json["cmb"] = assets_test::json(R"({"version": 9, "header_bytes": 32, "texture_chunk_offset": 20,
                                      "texture_data_offset": 28})");
  const Profile profile = *Profile::parse(kelvo_base::JsonValue(json));
  std::vector<CmbTexture> out;
  ASSERT_TRUE(profile.cmb_textures(model, out).has_value());
  EXPECT_EQ(out.size(), 1u);
  // The default layout refuses that model.
  EXPECT_FALSE(fixture_profile().cmb_textures(model, out).has_value());
}

// ---- ZSI and GAR ---------------------------------------------------------------------------

TEST(StrictContainers, ZsiModelsAreListedOneAfterAnother) {
  // The second texture's image holds a "cmb " magic: inside the first model's extent it is not
  // taken for a model.
  TextureSpec inner = etc1("inner", 8, 8, 1);
  // Overwrites the first four image bytes only, so the image keeps its size and the model stays
  // valid. A search that went on inside the first model would try to read a model from here and
  // fail or list something else.
  std::memcpy(inner.image.data(), "cmb ", 4);
  const Bytes zsi = build_zsi(kelvo_fixtures::kFixtureZsiMagic,
                              {build_cmb({etc1("first", 8, 8, 2), inner}), build_cmb({etc1("second", 16, 8, 3)})});
  auto listed = fixture_profile().textures("scene/x.zsi", zsi);
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].name, "first");
  EXPECT_EQ((*listed)[1].name, "inner");
  EXPECT_EQ((*listed)[2].name, "second");
}

TEST(StrictContainers, GarListsItsCmbMembers) {
  // The middle member is random bytes under another ending, so it must be skipped without being
  // read as a model. The order of the list follows the members: one, two, three.
  const Bytes gar = build_gar({{"a.cmb", build_cmb({etc1("one", 8, 8, 1)})},
                               {"b.ctxb", kelvo_fixtures::random_bytes(64, 2)},
                               {"c.cmb", build_cmb({etc1("two", 8, 8, 3), etc1("three", 8, 8, 4)})}});
  // The archive is not compressed in either round. A name ending in .gar.lzs must still accept it,
  // because data without the LzS magic is taken as it is.
  for (const char* name : {"actor/x.gar", "actor/x.gar.lzs"}) {
    auto listed = fixture_profile().textures(name, gar);
    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[2].name, "three");
  }
}

TEST(StrictContainers, MalformedContainersAreRefused) {
  const Bytes model = build_cmb({etc1("w", 8, 8, 1)});
  const Bytes zsi = build_zsi(kelvo_fixtures::kFixtureZsiMagic, {model});
  const Bytes gar = build_gar({{"a.cmb", model}, {"b.bin", Bytes(8, 1)}});
  // The GAR header gives the member table's position at 16 and the offset table's at 20. A member
  // record is 12 bytes, with the data size at + 0 and the name's offset at + 8; the offset table
  // has four bytes per member.
  const std::size_t info = get32(gar, 16);
  const std::size_t offsets = get32(gar, 20);
  const auto gar_with = [&](const std::function<void(Bytes&)>& edit) {
    Bytes b = gar;
    edit(b);
    return b;
  };
  Bytes zsi_bad_model = zsi;
  // The first model starts at 0x40 in the built ZSI, and a CMB keeps its version 8 bytes in. The
  // fault therefore lies in the inner model while the container around it stays intact.
  put32(zsi_bad_model, 0x40 + 8, 5);  // the embedded model's version
  // The magic is accepted and a model is found, but only two of the four bytes of its size field
  // remain.
  Bytes zsi_cut_size = {0x15, 0x02, 0x0A, 0x1E, 'c', 'm', 'b', ' ', 1, 2};
  Bytes gar_no_nul = gar_with([](Bytes&) {});
  // The first member's name is pointed at the archive's last byte, now 'x', so the name runs to
  // the end without meeting a NUL. The length is unchanged, which lets the header's size check
  // pass and leaves the name as the reason for refusal.
  gar_no_nul.back() = 'x';
  put32(gar_no_nul, get32(gar_no_nul, 16) + 8, static_cast<std::uint32_t>(gar_no_nul.size() - 1));
  struct Case {
    const char* name;
    std::string file_name;
    Bytes data;
    const char* message;
  };
  // The stored GAR size must equal the file's length, so one byte either way is refused. The
  // 12-byte header states its size rightly and claims one member, and so fails only when the table
  // positions are read. A name offset equal to the length is in range but finds no NUL; one past
  // it is an invalid offset. An offset table four bytes before the end has room for one of the two
  // members. The 80 zero bytes are longer than a CMB header, so the magic is what fails.
  const Case cases[] = {
      {"unknown ending", "scene/x.zar", zsi, "unsupported model container"},
      {"upper-case ending", "scene/x.ZSI", zsi, "unsupported model container"},
      {"short name", "zsi", zsi, "unsupported model container"},
      {"ZSI of three bytes", "a.zsi", Bytes{0x15, 0x02, 0x0A}, "model read out of bounds"},
      {"ZSI with another magic", "a.zsi", Bytes{0x15, 0x02, 0x0A, 0x1F}, "unsupported ZSI header"},
      {"ZSI model size cut off", "a.zsi", zsi_cut_size, "model read out of bounds"},
      {"ZSI with a bad model", "a.zsi", zsi_bad_model, "unsupported CMB header/version"},
      {"GAR of three bytes", "a.gar", Bytes{'G', 'A', 'R'}, "model read out of bounds"},
      {"GAR version 5", "a.gar", gar_with([](Bytes& b) { b[3] = 5; }), "unsupported GAR header"},
      {"GAR of seven bytes", "a.gar", Bytes{'G', 'A', 'R', 2, 7, 0, 0}, "model read out of bounds"},
      {"GAR size one byte short", "a.gar",
       gar_with([](Bytes& b) { put32(b, 4, static_cast<std::uint32_t>(b.size() - 1)); }), "unsupported GAR header"},
      {"GAR size one byte long", "a.gar",
       gar_with([](Bytes& b) { put32(b, 4, static_cast<std::uint32_t>(b.size() + 1)); }), "unsupported GAR header"},
      {"GAR header cut before the tables", "a.gar", Bytes{'G', 'A', 'R', 2, 12, 0, 0, 0, 0, 0, 1, 0},
       "model read out of bounds"},
      {"GAR member table past the end", "a.gar", gar_with([](Bytes& b) { put16(b, 10, 0xFFFF); }),
       "model read out of bounds"},
      {"GAR offset table past the end", "a.gar",
       gar_with([](Bytes& b) { put32(b, 20, static_cast<std::uint32_t>(b.size() - 4)); }), "model read out of bounds"},
      {"GAR name offset past the end", "a.gar",
       gar_with([&](Bytes& b) { put32(b, info + 8, static_cast<std::uint32_t>(b.size() + 1)); }),
       "invalid GAR name offset"},
      {"GAR name offset at the end", "a.gar",
       gar_with([&](Bytes& b) { put32(b, info + 8, static_cast<std::uint32_t>(b.size())); }), "unterminated GAR name"},
      {"GAR name without NUL", "a.gar", gar_no_nul, "unterminated GAR name"},
      {"GAR member past the end", "a.gar", gar_with([&](Bytes& b) { put32(b, offsets, 0xFFFFFFF0); }),
       "model read out of bounds"},
      {"GAR member of 4 GiB", "a.gar", gar_with([&](Bytes& b) { put32(b, info, 0xFFFFFFFF); }),
       "model read out of bounds"},
      {"GAR name not ASCII", "a.gar", gar_with([&](Bytes& b) { b[get32(b, info + 8)] = 0xE9; }),
       "non-ASCII model name"},
      {"GAR member names twice", "a.gar", build_gar({{"a.cmb", model}, {"b.bin", {}}, {"a.cmb", Bytes(3, 0)}}),
       "duplicate GAR member"},
      {"GAR with a bad model", "a.gar", build_gar({{"a.cmb", Bytes(80, 0)}}), "unsupported CMB header/version"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(fails_plainly(fixture_profile().textures(c.file_name, c.data), ErrorKind::InvalidInput, c.message))
        << c.name;
  }
}

TEST(StrictContainers, UpperCaseProfileMagicMatchesNoFileThatNeedsLetters) {
  auto json = kelvo_fixtures::water_profile();
  // Parsing accepts the upper-case digits, yet a file that starts with 15 02 0A 1E is then
  // refused. A profile has to spell the letters a to f in lower case for its magic to match.
  json["zsi_magic"] = kelvo_base::JsonValue("15020A1E");
  auto profile = Profile::parse(kelvo_base::JsonValue(json));
  ASSERT_TRUE(profile.has_value());
  const Bytes zsi = build_zsi(kelvo_fixtures::kFixtureZsiMagic, {build_cmb({etc1("w", 8, 8, 1)})});
  EXPECT_TRUE(fails_plainly(profile->textures("a.zsi", zsi), ErrorKind::InvalidInput, "unsupported ZSI header"));
}

// Thousands of member names that all run through one long stretch of the archive: each name is
// measured once, not once per member. (Measuring each from scratch would walk about 64 GiB.)
TEST(StrictContainers, ManyNamesThroughOneLongStretchStayLinear) {
  const std::size_t stretch = 1 << 20;
  const std::size_t members = 0xFFFF;
  // The layout is a 24-byte header, 12 bytes per member record, 4 per offset entry, then 1 MiB of
  // name bytes and one for the NUL. Filling everything with 'n' makes the name stretch at once;
  // fields not written below keep that value, and the archive must be accepted regardless.
  Bytes b(24 + members * 16 + stretch + 1, 'n');
  b[0] = 'G'; b[1] = 'A'; b[2] = 'R'; b[3] = 2;
  put32(b, 4, static_cast<std::uint32_t>(b.size()));
  put16(b, 10, static_cast<std::uint16_t>(members));
  put32(b, 16, 24);
  put32(b, 20, static_cast<std::uint32_t>(24 + members * 12));
  const std::size_t names = 24 + members * 16;
  // Name k starts k bytes into the stretch and ends at the shared NUL, so it is 1048576 - k bytes
  // long. There are fewer members than bytes in the stretch, so no two names are equal. None ends
  // in .cmb, which is why the list comes back empty.
  for (std::size_t k = 0; k < members; ++k) {
    put32(b, 24 + k * 12, 0);                                          // empty member
    put32(b, 24 + k * 12 + 8, static_cast<std::uint32_t>(names + k));  // "nnnn...": all distinct lengths
    put32(b, 24 + members * 12 + k * 4, 0);
  }
  b.back() = 0;
  auto listed = fixture_profile().textures("a.gar", b);
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_TRUE(listed->empty());
  // The same stretch without its NUL: the first member is refused at once.
  b.back() = 'n';
  EXPECT_TRUE(fails_plainly(fixture_profile().textures("a.gar", b), ErrorKind::InvalidInput, "unterminated GAR name"));
  // And two members naming the same long name are told apart from the rest.
  b.back() = 0;
  // Member 500 now starts at the same byte as member 3 and so has the same name. The final NUL had
  // to be restored first, or the missing terminator would be reported instead.
  put32(b, 24 + 12 * 500 + 8, static_cast<std::uint32_t>(names + 3));
  EXPECT_TRUE(fails_plainly(fixture_profile().textures("a.gar", b), ErrorKind::InvalidInput, "duplicate GAR member"));
}

// ---- Texture table --------------------------------------------------------------------------

TEST(TextureFormats, BitsPerPixelOfEachPair) {
  using kelvo_assets::water::bits_per_pixel;
  struct Case {
    std::uint16_t format, type;
    std::optional<unsigned> bits;
  };
  // Format and type are looked up as a pair: 0x675A with type 0 has 4 bits, but with 0x1401 it has
  // no entry. An empty optional stands for a pair that is not supported, as distinct from a size
  // of zero.
  const Case cases[] = {
      {0x6752, 0x8033, 16}, {0x6752, 0x8034, 16}, {0x6752, 0x1401, 32}, {0x6752, 0x8363, std::nullopt},
      {0x6754, 0x1401, 24}, {0x6754, 0x8363, 16}, {0x6754, 0x8033, std::nullopt}, {0x6756, 0x1401, 8},
      {0x6757, 0x1401, 8},  {0x6756, 0x6761, 4},  {0x6757, 0x6761, 4},  {0x6758, 0x1401, 16},
      {0x6758, 0x6760, 8},  {0x6758, 0x6761, std::nullopt}, {0x675A, 0, 4}, {0x675B, 0, 8},
      {0x675A, 0x1401, std::nullopt}, {0x6753, 0x1401, std::nullopt}, {0x6759, 0, std::nullopt},
      {0x6751, 0x1401, std::nullopt}, {0x675C, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bits_per_pixel(c.format, c.type), c.bits) << std::hex << c.format << " " << c.type;
  }
  EXPECT_EQ(kelvo_assets::model_catalog::base_level_size(64, 32, 4), 1024u);
  EXPECT_EQ(kelvo_assets::model_catalog::base_level_size(4, 4, 4), 32u);
  // Both sides round up to a multiple of 8, so 9 x 1 is stored as 16 x 8, which is 128 bytes at 8
  // bits.
  EXPECT_EQ(kelvo_assets::model_catalog::base_level_size(9, 1, 8), 128u);
  // 65535 rounds up to 65536, which no longer fits 16 bits, and the total of 2^34 bytes needs
  // 64-bit arithmetic; hence the cast on the expected value.
  EXPECT_EQ(kelvo_assets::model_catalog::base_level_size(65535, 65535, 32), std::uint64_t{65536} * 65536 * 4);
}

TEST(TextureFormats, NameFieldsInBothReadings) {
  const Bytes field = {'a', 0xE9, 'b', 0, 'c'};
  // Reading stops at the NUL, so 'c' is dropped, and 0xE9 becomes the three UTF-8 bytes of U+FFFD.
  // The literal is split because a 'b' right after \xBD would be read as another hex digit of the
  // escape.
  EXPECT_EQ(kelvo_assets::model_catalog::lossy_name(field), "a\xEF\xBF\xBD" "b");
  EXPECT_TRUE(fails_plainly(kelvo_assets::model_catalog::name(field), ErrorKind::InvalidInput, "non-ASCII model name"));
  // The strict reading also stops at the NUL, so the 0xFF behind it is not checked and does not
  // cause a refusal.
  EXPECT_EQ(*kelvo_assets::model_catalog::name(Bytes{'o', 'k', 0, 0xFF}), "ok");
}

}  // namespace
