// The lenient reader of room models: textures, materials, meshes, bones, shapes in room space
// and the centre, and how damaged or hostile models become nothing or an unreadable shape.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "assets_test_support.hpp"
#include "fixtures/scene_models.hpp"
#include "kelvo_assets/scene_lights/model.hpp"

namespace {

namespace fx = kelvo_fixtures;
using kelvo_assets::scene_lights::model::Model;
using kelvo_assets::scene_lights::model::Vec3;
using Bytes = std::vector<std::uint8_t>;
using assets_test::fails_plainly;
using kelvo_base::ErrorKind;

// Stores the value low byte first, so 0x1402 becomes 02 14. The buffer never grows and the index
// is not checked, so at + 1 must already lie inside it.
void smt_put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void smt_put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Copies the bit pattern instead of converting the number, so infinities and NaNs reach the model
// bytes exactly as given.
void smt_putf(Bytes& b, std::size_t at, float v) { smt_put32(b, at, std::bit_cast<std::uint32_t>(v)); }

// Reads a model that must be there.
Model smt_must_read(const Bytes& bytes, std::uint64_t offset = 0) {
  // The result has two layers: an error, or a success that may still hold no model. Both count as
  // failures here.
  auto read = Model::read(bytes, offset);
  if (!read) ADD_FAILURE() << read.error().message;
  if (!read || !*read) {
    ADD_FAILURE() << "no model at " << offset;
    // ADD_FAILURE does not leave the function, so something must still be returned. The bytes are
    // static so that they outlive the call, whatever the returned model may still refer to.
    static const Bytes empty = fx::build_scene_cmb(fx::lit_model({}));
    return std::move(*Model::read(empty, 0).value());
  }
  return std::move(**read);
}

// True only for a successful read that found no model. A read that ends in an error gives false,
// which keeps the two outcomes apart in the tests.
bool smt_is_nothing(const Bytes& bytes, std::uint64_t offset = 0) {
  auto read = Model::read(bytes, offset);
  return read.has_value() && !read->has_value();
}

// One lamp box and one unit-square quad with texture coordinates, under a bone that is
// translated and turned a quarter turn about Y, child of a bone that is only translated.
fx::SceneModel smt_posed_model() {
  fx::SceneModel m;
  m.textures.push_back(fx::solid_texture("lamp_tex", 8, fx::kRgba8Format, fx::kUnsignedByteType, {1, 2, 3, 4}));
  // C3 A9 would be one accented letter in UTF-8. The name is expected back with two replacement
  // characters, so each byte has to be handled by itself.
  m.textures.push_back(fx::solid_texture("wall\xC3\xA9", 16, 0x6757, 0x1401, {9, 9, 9, 255}));
  fx::SceneMaterial lamp;
  lamp.textures = {-1, 0, 1};
  // A zero scale of either sign is expected back as 1.0, so both signs are put in.
  lamp.scale = {0.0f, -0.0f};
  lamp.translation = {0.25f, -0.5f};
  lamp.additive = true;
  fx::SceneMaterial wall;
  wall.textures = {1, -1, -1};
  m.materials = {lamp, wall};
  fx::SceneBone root;
  root.translation = {100.0f, 0.0f, 0.0f};
  fx::SceneBone child;
  child.parent = 0;
  child.rotation = {0.0f, static_cast<float>(std::numbers::pi / 2), 0.0f};
  child.translation = {0.0f, 10.0f, 0.0f};
  m.bones = {root, child};
  fx::SceneShape box;
  fx::add_box(box, {0, 0, 0}, {2, 4, 6});
  fx::SceneShape quad;
  quad.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  quad.uvs = {{0.0f, 0.0f}, {1.0f, 0.0f}, {0.5f, 1.0f}};
  // The final 1 is the bone: it puts the quad under the child, while the box stays under the root.
  quad.sets.push_back({{0, 1, 2}, 0x1401, 1});
  m.shapes = {box, quad};
  // Each pair is shape, then material. Shape 1 is used by two meshes, so the read count in the
  // test below can show that a shared shape is not read again.
  m.meshes = {{1, 1}, {0, 0}, {1, 0}};
  return m;
}

TEST(SceneModel, ReadsTexturesMaterialsMeshesAndShapesInRoomSpace) {
  const Bytes bytes = fx::build_scene_cmb(smt_posed_model());
  Model model = smt_must_read(bytes);

  ASSERT_EQ(model.textures().size(), 2u);
  EXPECT_EQ(model.textures()[0].name, "lamp_tex");
  // Four bytes per texel here, 256 in all; the second texture has one byte per texel, so 16 x 16
  // gives 256 as well.
  EXPECT_EQ(model.textures()[0].data.size(), 8u * 8 * 4);
  EXPECT_EQ(model.textures()[1].name, "wall\xEF\xBF\xBD\xEF\xBF\xBD");  // each high byte is U+FFFD
  EXPECT_EQ(model.textures()[1].data.size(), 16u * 16);
  EXPECT_EQ(model.textures()[1].format, 0x6757);

  ASSERT_EQ(model.materials().size(), 2u);
  const auto& lamp = model.materials()[0];
  EXPECT_EQ(lamp.scale_u, 1.0);
  EXPECT_EQ(lamp.scale_v, 1.0);
  EXPECT_EQ(lamp.translate_u, 0.25);
  EXPECT_EQ(lamp.translate_v, -0.5);
  EXPECT_EQ(lamp.textures, (std::array<std::int16_t, 3>{-1, 0, 1}));
  EXPECT_TRUE(lamp.additive);
  EXPECT_FALSE(model.materials()[1].additive);

  ASSERT_EQ(model.meshes().size(), 3u);
  EXPECT_EQ(model.meshes()[1].shape, 0);
  EXPECT_EQ(model.meshes()[2].material, 0);

  // The box is under the root bone: only moved by 100 on x.
  const auto box = model.shape(0);
  ASSERT_TRUE(box);
  ASSERT_EQ(box->triangles.size(), 12u);
  EXPECT_EQ(box->triangles[0][0].index, 0u);
  EXPECT_EQ(box->triangles[0][1].position, (Vec3{100, 4, 0}));  // vertex 2 of the box: (0, 4, 0)
  EXPECT_EQ(box->means[0], (std::array<double, 2>{0.5, 0.5}));

  // The quad is under the child: turned about Y (x goes to -z), lifted by 10, then moved by 100.
  const auto quad = model.shape(1);
  ASSERT_TRUE(quad);
  ASSERT_EQ(quad->triangles.size(), 1u);
  const Vec3 turned = quad->triangles[0][1].position;  // (1, 0, 0) in the shape
  EXPECT_NEAR(turned[0], 100.0, 1e-6);  // the angle is a 32-bit float
  // Exact, unlike the other two coordinates: a turn about Y leaves y alone, so it is just 0 + 10.
  // The whole path is (1, 0, 0) to (0, 0, -1) to (0, 10, -1) to (100, 10, -1).
  EXPECT_EQ(turned[1], 10.0);
  EXPECT_NEAR(turned[2], -1.0, 1e-6);
  // The mean of the three corners' texture coordinates: u is (0 + 1 + 0.5) / 3 and v is (0 + 0 +
  // 1) / 3.
  EXPECT_EQ(quad->means[0][0], 0.5);
  EXPECT_DOUBLE_EQ(quad->means[0][1], 1.0 / 3);

  // Both shapes are read once however often they are asked for.
  EXPECT_EQ(model.shape(1), quad);
  const Vec3 centre = model.centre();
  EXPECT_EQ(model.shape_reads(), 2u);
  // The centre is the middle of the bounds of both shapes together, not an average of vertices: x
  // spans 100 to 102, y 0 to 11 and z -1 to 6.
  EXPECT_NEAR(centre[0], 101.0, 1e-6);  // box x 100..102, quad x 100..100
  EXPECT_NEAR(centre[1], 5.5, 1e-12);    // box y 0..4, quad y 10..11
  EXPECT_NEAR(centre[2], 2.5, 1e-12);    // box z 0..6, quad z -1..0
}

TEST(SceneModel, HeadersThatAreNotAUsableModelGiveNothing) {
  // The builder fills in where each chunk starts. The cases hold this object by reference and use
  // those offsets to hit one field each.
  fx::SceneCmbLayout layout;
  const Bytes good = fx::build_scene_cmb(smt_posed_model(), &layout);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
  };
  // Each case damages one thing in a model that otherwise reads. Bone records start 0x10 into the
  // skeleton chunk and take 40 bytes, with the parent at + 2. Writing 1 as bone 0's parent closes
  // a loop, because bone 1 already has parent 0.
  const std::vector<Case> cases = {
      {"version 5", [](Bytes& b) { smt_put32(b, 8, 5); }},
      {"length below the header", [](Bytes& b) { smt_put32(b, 4, 67); }},
      {"length beyond the bytes", [](Bytes& b) { smt_put32(b, 4, static_cast<std::uint32_t>(b.size() + 1)); }},
      {"skeleton magic", [&](Bytes& b) { b[layout.skl] = 'X'; }},
      {"materials magic", [&](Bytes& b) { b[layout.mats + 3] = 'X'; }},
      {"textures magic", [&](Bytes& b) { b[layout.tex] = 'X'; }},
      {"sklm magic", [&](Bytes& b) { b[layout.sklm] = 'X'; }},
      {"vatr magic", [&](Bytes& b) { b[layout.vatr] = 'X'; }},
      {"mshs magic", [&](Bytes& b) { b[layout.mshs] = 'X'; }},
      {"shp magic", [&](Bytes& b) { b[layout.shp] = 'X'; }},
      {"chunk offset beyond the model", [](Bytes& b) { smt_put32(b, 0x2C, 0xFFFFFFF0u); }},
      {"texture count beyond the model", [&](Bytes& b) { smt_put32(b, layout.tex + 8, 0xFFFFFFFFu); }},
      {"material count beyond the model", [&](Bytes& b) { smt_put32(b, layout.mats + 8, 0x01000000u); }},
      {"mesh count beyond the model", [&](Bytes& b) { smt_put32(b, layout.mshs + 8, 0x40000000u); }},
      {"bone count beyond the model", [&](Bytes& b) { smt_put32(b, layout.skl + 8, 0x10000000u); }},
      {"self-parented bone", [&](Bytes& b) { smt_put16(b, layout.skl + 0x10 + 2, 0); }},
      {"cycle of two bones", [&](Bytes& b) { smt_put16(b, layout.skl + 0x10 + 2, 1); }},
      {"infinite angle", [&](Bytes& b) { smt_putf(b, layout.skl + 0x10 + 40 + 0x14, INFINITY); }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that damage does not add up and hide which field was refused.
    Bytes b = good;
    c.damage(b);
    EXPECT_TRUE(smt_is_nothing(b)) << c.what;
  }
  // A model whose header does not fit where the magic is found, also in a longer file.
  Bytes shifted(10, 0);
  // The buffer is 70 bytes long but only 60 of them follow the offset. A length check that forgot
  // to subtract the offset would see enough room for the 68-byte header.
  shifted.insert(shifted.end(), good.begin(), good.begin() + 60);
  EXPECT_TRUE(smt_is_nothing(shifted, 10));
  // An offset equal to the size leaves no bytes at all and must also give nothing.
  EXPECT_TRUE(smt_is_nothing(shifted, shifted.size()));
  // The same model found at an offset inside a room file.
  Bytes room(48, 0xEE);
  // With 48 filler bytes in front, the chunk offsets only work when they are counted from the
  // start of the model and not from the start of the buffer.
  room.insert(room.end(), good.begin(), good.end());
  EXPECT_EQ(smt_must_read(room, 48).textures().size(), 2u);

  // A NaN angle is accepted; a parent index equal to the bone count is the one failure.
  Bytes nan_angle = good;
  smt_putf(nan_angle, layout.skl + 0x10 + 40 + 0x10, std::numeric_limits<float>::quiet_NaN());
  EXPECT_FALSE(smt_is_nothing(nan_angle));
  Bytes bad_parent = good;
  // Bone 1 gets parent 2 in a skeleton of two bones, the first index out of range. This must be
  // reported as an error, while the loops above give a plain nothing.
  smt_put16(bad_parent, layout.skl + 0x10 + 40 + 2, 2);
  EXPECT_TRUE(fails_plainly(Model::read(bad_parent, 0), ErrorKind::InvalidInput, "CMB bone parent index out of range"));
}

TEST(SceneModel, TextureDataIsCutToTheExpectedSizeOrLeftEmpty) {
  fx::SceneModel m = smt_posed_model();
  // 4x4 RGBA8 counts as 8x8: at most 256 bytes, though the record claims more.
  m.textures[0] = fx::solid_texture("small", 8, fx::kRgba8Format, fx::kUnsignedByteType, {1, 1, 1, 1});
  m.textures[0].width = m.textures[0].height = 4;
  // The size limit is 8 x 8 x 4 = 256 bytes, so 144 of these 400 must be dropped.
  m.textures[0].data.resize(400, 7);
  m.textures.push_back({"odd", 8, 8, 0x6753, 0x1401, Bytes(64, 1)});  // no bits per pixel
  m.textures.push_back({"far", 8, 8, 0x6757, 0x1401, Bytes(64, 1)});
  fx::SceneCmbLayout layout;
  Bytes bytes = fx::build_scene_cmb(m, &layout);
  // Texture records follow a 0x0C-byte chunk header and take 36 bytes each; "far" is record 3. The
  // offset is so close to the 32-bit limit that adding to it in 32 bits could wrap round to a
  // small number.
  smt_put32(bytes, layout.tex + 0x0C + 36 * 3 + 0x10, 0xFFFFFFF0u);  // data offset of "far"
  Model model = smt_must_read(bytes);
  ASSERT_EQ(model.textures().size(), 4u);
  EXPECT_EQ(model.textures()[0].data.size(), 256u);
  // A texture without usable data keeps its place in the list. Materials refer to textures by
  // index, so dropping it would shift the ones after it.
  EXPECT_TRUE(model.textures()[2].data.empty());
  EXPECT_TRUE(model.textures()[3].data.empty());
  EXPECT_EQ(model.textures()[3].name, "far");
}

// Wraps one shape in a small complete model with one mesh. With the default single bone, bone 0 is
// valid and bone 1 is already beyond the skeleton.
fx::SceneModel smt_one_shape(fx::SceneShape shape, int bones = 1) {
  fx::SceneModel m;
  m.textures.push_back(fx::solid_texture("t", 8, 0x6757, 0x1401, {1, 1, 1, 255}));
  m.materials.push_back({});
  m.bones.assign(static_cast<std::size_t>(bones), fx::SceneBone{});
  m.shapes.push_back(std::move(shape));
  m.meshes.push_back({0, 0});
  return m;
}

fx::SceneShape smt_strip(std::size_t indices, std::uint16_t index_type = 0x1403) {
  fx::SceneShape s;
  // The points lie on a parabola, so three different ones are never in a line and no triangle
  // collapses.
  for (std::size_t i = 0; i < 12; ++i) s.positions.push_back({static_cast<float>(i), static_cast<float>(i * i), 1.0f});
  fx::ScenePrimitives set;
  set.index_type = index_type;
  // Indices wrap at the 12 vertices, so long lists stay in range. They are read in separate
  // threes, not as a connected strip: 7 indices give two triangles and one left over.
  for (std::size_t i = 0; i < indices; ++i) set.indices.push_back(static_cast<std::uint32_t>(i % 12));
  s.sets.push_back(set);
  return s;
}

TEST(SceneModel, PrimitiveSetsAndShapeReadability) {
  struct Case {
    const char* what;
    // Changes the shape before the model is built; damage then changes the finished bytes, for
    // states that are easier to reach by patching.
    std::function<void(fx::SceneShape&)> shape;
    std::function<void(Bytes&, const fx::SceneCmbLayout&)> damage;
    // Zero differs from -1: the shape is readable, but its sets were all skipped.
    int triangles;  // -1: unreadable
  };
  const auto none = [](Bytes&, const fx::SceneCmbLayout&) {};
  const std::vector<Case> cases = {
      {"7 indices make two triangles", [](fx::SceneShape& s) { s = smt_strip(7); }, none, 2},
      {"8-bit indices", [](fx::SceneShape& s) { s = smt_strip(9, 0x1401); }, none, 3},
      {"32-bit indices", [](fx::SceneShape& s) { s = smt_strip(6, 0x1405); }, none, 2},
      {"skinning mode 1 is skipped", [](fx::SceneShape& s) { s = smt_strip(6); s.sets[0].skinning = 1; }, none, 0},
      {"two bones in the table are skipped", [](fx::SceneShape& s) { s = smt_strip(6); s.sets[0].bone_count = 2; }, none, 0},
      {"index type 0x1402 is skipped", [](fx::SceneShape& s) { s = smt_strip(6); },
       [](Bytes& b, const fx::SceneCmbLayout& l) {
         // Follows two 16-bit relative offsets, from the shape to its first set and from there to
         // the record with the index type. The shift binds tighter than the or, so the second byte
         // becomes the high one.
         const std::size_t prms = l.sepd[0] + (b[l.sepd[0] + 0x108] | b[l.sepd[0] + 0x109] << 8);
         const std::size_t prm = prms + (b[prms + 0x14] | b[prms + 0x15] << 8);
         smt_put16(b, prm + 0x10, 0x1402);
       },
       0},
      {"bone beyond the skeleton", [](fx::SceneShape& s) { s = smt_strip(6); s.sets[0].bone = 1; }, none, -1},
      {"position type 0x1407 even when constant",
       [](fx::SceneShape& s) { s = smt_strip(6); s.position_type = 0x1407; s.constant_position = true; }, none, -1},
      {"constant position", [](fx::SceneShape& s) { s = smt_strip(6); s.constant_position = true; }, none, 2},
      {"infinite position scale", [](fx::SceneShape& s) { s = smt_strip(6); s.position_scale = INFINITY; }, none, -1},
      {"vertex beyond the position stream", [](fx::SceneShape& s) { s = smt_strip(6); s.sets[0].indices[4] = 12; }, none,
       -1},
      {"an infinite position makes the shape unreadable",
       [](fx::SceneShape& s) { s = smt_strip(6); s.positions[3][0] = INFINITY; }, none, -1},
      {"index range beyond the index data", [](fx::SceneShape& s) { s = smt_strip(6); },
       [](Bytes& b, const fx::SceneCmbLayout&) { smt_put32(b, 0x20, 2); }, -1},
      {"sepd magic", [](fx::SceneShape& s) { s = smt_strip(6); },
       [](Bytes& b, const fx::SceneCmbLayout& l) { b[l.sepd[0]] = 'X'; }, -1},
      {"one index range used by many sets", [](fx::SceneShape& s) {
         s = smt_strip(30);
         // Copying an element of the vector into itself is allowed by the standard library even
         // when the storage has to grow.
         for (int i = 0; i < 40; ++i) s.sets.push_back(s.sets[0]);
       },
       [](Bytes& b, const fx::SceneCmbLayout& l) {
         // Every set points at the first set's indices.
         const std::size_t first = l.sepd[0] + (b[l.sepd[0] + 0x108] | b[l.sepd[0] + 0x109] << 8);
         const std::size_t first_prm = first + (b[first + 0x14] | b[first + 0x15] << 8);
         // The set offsets are two bytes apart, so set i is found at 0x108 + 2 * i. Its
         // first-index field is overwritten with that of set 0.
         for (int i = 1; i <= 40; ++i) {
           const std::size_t prms = l.sepd[0] + (b[l.sepd[0] + 0x108 + 2 * i] | b[l.sepd[0] + 0x109 + 2 * i] << 8);
           const std::size_t prm = prms + (b[prms + 0x14] | b[prms + 0x15] << 8);
           smt_put16(b, prm + 0x16, static_cast<std::uint16_t>(b[first_prm + 0x16] | b[first_prm + 0x17] << 8));
         }
         // Each range fits the data by itself, yet the 41 sets together ask for 41 * 30 = 1230
         // indices out of 30. The shape must be refused, not expanded.
         smt_put32(b, 0x20, 30);  // the index data holds the first set's 30 indices only
       },
       -1},
  };
  for (const auto& c : cases) {
    fx::SceneShape shape;
    c.shape(shape);
    fx::SceneCmbLayout layout;
    Bytes bytes = fx::build_scene_cmb(smt_one_shape(shape), &layout);
    c.damage(bytes, layout);
    // The model itself must read in every case, since damage inside a shape shows only when that
    // shape is asked for.
    Model model = smt_must_read(bytes);
    const auto read = model.shape(0);
    if (c.triangles < 0) {
      EXPECT_FALSE(read) << c.what;
      // With its only shape unreadable, the model has nothing to measure, and the centre falls
      // back to the origin.
      EXPECT_EQ(model.centre(), (Vec3{0, 0, 0})) << c.what;
    } else {
      ASSERT_TRUE(read) << c.what;
      EXPECT_EQ(read->triangles.size(), static_cast<std::size_t>(c.triangles)) << c.what;
      // Means and triangles run in parallel, one mean for each triangle, so an index into one is
      // valid for the other.
      EXPECT_EQ(read->means.size(), read->triangles.size()) << c.what;
    }
    EXPECT_FALSE(model.shape(1)) << c.what;  // beyond the shape count
  }
}

TEST(SceneModel, AModelOfThousandsOfMeshesOverOneBrokenShapeReadsItOnce) {
  fx::SceneShape shape = smt_strip(6);
  shape.sets[0].bone = 5;  // unreadable
  fx::SceneModel m = smt_one_shape(shape);
  // All 20000 meshes name the same shape, so without a memory of failed reads each centre call
  // would try it 20000 times.
  m.meshes.assign(20000, fx::SceneMesh{0, 0});
  const Bytes bytes = fx::build_scene_cmb(m);
  Model model = smt_must_read(bytes);
  EXPECT_EQ(model.centre(), (Vec3{0, 0, 0}));
  // The second call checks that the failure is still remembered after the first one has finished.
  EXPECT_EQ(model.centre(), (Vec3{0, 0, 0}));
  EXPECT_EQ(model.shape_reads(), 1u);
}

TEST(SceneModel, ScalarsReadIntegersExactly) {
  using kelvo_assets::scene_lights::model::read_scalar;
  using kelvo_assets::scene_lights::model::Scalar;
  using kelvo_assets::scene_lights::model::scalar_of;
  // All bits set gives a different answer for each signedness and width, so a mixed-up type shows
  // at once.
  const std::uint8_t bytes[] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(read_scalar(Scalar::I8, bytes), -1.0);
  EXPECT_EQ(read_scalar(Scalar::U8, bytes), 255.0);
  EXPECT_EQ(read_scalar(Scalar::I16, bytes), -1.0);
  EXPECT_EQ(read_scalar(Scalar::U16, bytes), 65535.0);
  EXPECT_EQ(read_scalar(Scalar::I32, bytes), -1.0);
  // The largest 32-bit value fits a double exactly; going through a float would round it to
  // 4294967296.
  EXPECT_EQ(read_scalar(Scalar::U32, bytes), 4294967295.0);
  // All exponent bits set with a nonzero fraction is a NaN. It compares unequal even to itself, so
  // isnan is needed.
  EXPECT_TRUE(std::isnan(read_scalar(Scalar::F32, bytes)));
  EXPECT_FALSE(scalar_of(0x13FF));
  // One past the accepted 0x1406: an unknown code gives an empty result, not a default type.
  EXPECT_FALSE(scalar_of(0x1407));
  EXPECT_EQ(scalar_of(0x1406), Scalar::F32);
}

}  // namespace
