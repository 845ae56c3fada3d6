/*
 * Decodes one model inside a larger byte buffer into textures, materials, meshes, bone matrices
 * and, on request, triangles placed by their bones. Model::read checks the header and chunk marks,
 * fills the tables and resolves the bones; vertex data is left alone until shape() asks for it,
 * and centre() goes through shape() for each mesh. Both keep their results in the model. The model
 * holds views of the caller's bytes, so that buffer must outlive it. Malformed input gives an
 * empty result, except that a bone parent beyond the bone count is an error.
 */
#include "kelvo_assets/scene_lights/model.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "kelvo_assets/le_fields.hpp"
#include "kelvo_assets/model_catalog.hpp"
#include "kelvo_assets/pymath.hpp"
#include "kelvo_assets/water.hpp"

namespace kelvo_assets::scene_lights::model {

using kelvo_base::fail;
using kelvo_base::KelvoError;
using kelvo_base::Result;

namespace {

constexpr std::uint64_t kSmHeaderBytes = 68;
constexpr std::uint64_t kSmBoneBytes = 40;
constexpr std::uint64_t kSmTextureBytes = 36;
constexpr std::uint64_t kSmMaterialBytes = 348;
constexpr std::uint64_t kSmSepdFixedBytes = 0x108;

// Bounds-checked little-endian reads inside one model's bytes. Offsets are 64-bit sums of
// 32-bit fields, so they cannot wrap; each read checks offset + width against the length.
struct SmReader {
  ByteView bytes;

  bool fits(std::uint64_t offset, std::uint64_t width) const {
    return offset <= bytes.size() && bytes.size() - offset >= width;
  }
  std::optional<std::uint16_t> u16(std::uint64_t offset) const {
    if (!fits(offset, 2)) return std::nullopt;
    return le16(bytes.data() + offset);
  }
  std::optional<std::int16_t> i16(std::uint64_t offset) const {
    const auto v = u16(offset);
    if (!v) return std::nullopt;
    return static_cast<std::int16_t>(*v);
  }
  std::optional<std::uint32_t> u32(std::uint64_t offset) const {
    if (!fits(offset, 4)) return std::nullopt;
    return le32(bytes.data() + offset);
  }
  std::optional<double> f32(std::uint64_t offset) const {
    const auto v = u32(offset);
    if (!v) return std::nullopt;
    return static_cast<double>(std::bit_cast<float>(*v));
  }
  bool magic(std::uint64_t offset, const char (&text)[5]) const {
    return fits(offset, 4) && std::memcmp(bytes.data() + offset, text, 4) == 0;
  }
};

// (a + b) without wrapping; nothing on overflow.
std::optional<std::uint64_t> sm_add(std::uint64_t a, std::uint64_t b) {
  if (a > UINT64_MAX - b) return std::nullopt;
  return a + b;
}

double sm_sum3(double a, double b, double c) {
  const double values[3] = {a, b, c};
  return pymath::sum(std::span<const double>(values, 3));
}

// Scales, then turns about x, y and z in that order, then moves: the columns of Rz * Ry * Rx times
// kx, ky and kz, with the translation as fourth column. Angles are in radians. With unit scale, no
// translation and only az = pi/2, the point (1, 0, 0) goes to about (0, 1, 0).
Matrix sm_local(double kx, double ky, double kz, double ax, double ay, double az, double tx, double ty, double tz) {
  const double cx = std::cos(ax), sx = std::sin(ax);
  const double cy = std::cos(ay), sy = std::sin(ay);
  const double cz = std::cos(az), sz = std::sin(az);
  Matrix m{};
  m[0] = {(cy * cz) * kx, ((sy * cz) * sx - cx * sz) * ky, (sz * sx + cx * (sy * cz)) * kz, tx};
  m[1] = {(cy * sz) * kx, (cx * cz + (sy * sz) * sx) * ky, (cx * (sy * sz) - cz * sx) * kz, ty};
  m[2] = {(-sy) * kx, (cy * sx) * ky, (cy * cx) * kz, tz};
  return m;
}

Matrix sm_compose(const Matrix& parent, const Matrix& local) {
  Matrix out{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) {
      out[i][j] = sm_sum3(parent[i][0] * local[0][j], parent[i][1] * local[1][j], parent[i][2] * local[2][j]);
    }
    // The matrices leave out their last row, 0 0 0 1, so the parent's translation enters only in
    // column 3. A parent shifted by 10 and a local shift of 5, both without turn or scaling, give
    // 1 * 5 + 10 = 15.
    out[i][3] = out[i][3] + parent[i][3];
  }
  return out;
}

// One vertex stream as a shape describes it.
struct SmStream {
  bool constant = true;
  Scalar scalar = Scalar::F32;
  double scale = 1.0;
  std::uint64_t start = 0;
  std::uint64_t stream_offset = 0;  // relative to the "vatr" chunk
  std::uint64_t stream_length = 0;
};

// The components of `vertex` in a stream of `components` per vertex, each times the scale;
// false when they lie beyond the stream or the model.
bool sm_read_vertex(const SmReader& r, std::uint64_t vatr, const SmStream& s, std::uint32_t vertex,
                    unsigned components, double* out) {
  const std::uint64_t stride = static_cast<std::uint64_t>(scalar_size(s.scalar)) * components;
  // Vertices are packed without gaps. Three I16 components take 6 bytes, so vertex 2 with start 0
  // covers bytes 12 to 17 and needs a stream of at least 18. Stream length and offset come from
  // the file too, hence the second check against the model itself.
  const std::uint64_t end = s.start + (static_cast<std::uint64_t>(vertex) + 1) * stride;
  if (end > s.stream_length) return false;
  const std::uint64_t at = vatr + s.stream_offset + s.start + static_cast<std::uint64_t>(vertex) * stride;
  if (!r.fits(at, stride)) return false;
  const unsigned size = scalar_size(s.scalar);
  for (unsigned c = 0; c < components; ++c) out[c] = read_scalar(s.scalar, r.bytes.data() + at + c * size) * s.scale;
  return true;
}

}  // namespace

std::optional<Scalar> scalar_of(std::uint16_t data_type) {
  if (data_type < 0x1400 || data_type > 0x1406) return std::nullopt;
  // The code minus 0x1400 becomes the enum value, so the enumerators must keep the order of the
  // codes.
  return static_cast<Scalar>(data_type - 0x1400);
}

unsigned scalar_size(Scalar scalar) {
  switch (scalar) {
    case Scalar::I8:
    case Scalar::U8:
      return 1;
    case Scalar::I16:
    case Scalar::U16:
      return 2;
    default:
      return 4;
  }
}

// Reads scalar_size(scalar) bytes without a bounds check, which sm_read_vertex makes beforehand. A
// double holds the values of all these types exactly.
double read_scalar(Scalar scalar, const std::uint8_t* p) {
  switch (scalar) {
    case Scalar::I8:
      return static_cast<std::int8_t>(p[0]);
    case Scalar::U8:
      return p[0];
    case Scalar::I16:
      return static_cast<std::int16_t>(le16(p));
    case Scalar::U16:
      return le16(p);
    case Scalar::I32:
      return static_cast<std::int32_t>(le32(p));
    case Scalar::U32:
      return le32(p);
    case Scalar::F32:
      return static_cast<double>(std::bit_cast<float>(le32(p)));
  }
  return 0.0;
}

// Builds each bone's matrix relative to the model. Parents may stand after their children in the
// file, so each bone climbs to a root or an already resolved ancestor, and the collected chain is
// then composed from the top down. With parents {1, 2, -1}, bone 0 collects 0, 1, 2; they are
// resolved as 2, 1, 0, and the later passes skip bones 1 and 2. A count of zero gives an empty
// list.
Result<std::optional<std::vector<Matrix>>> bone_transforms(ByteView model, std::uint64_t skl) {
  const SmReader r{model};
  const auto count32 = r.u32(skl + 0x08);
  if (!count32) return std::nullopt;
  const std::uint64_t count = *count32;
  // Every record inside the model bounds the count by the file's size.
  if (!r.fits(skl + 0x10, count * kSmBoneBytes)) return std::nullopt;

  std::vector<std::int16_t> parents(count);
  std::vector<Matrix> local(count);
  for (std::uint64_t b = 0; b < count; ++b) {
    const std::uint64_t at = skl + 0x10 + b * kSmBoneBytes;
    parents[b] = *r.i16(at + 0x02);
    double f[9];
    for (int k = 0; k < 9; ++k) f[k] = *r.f32(at + 0x04 + 4 * k);
    // Infinity has no sine or cosine, so such a rotation makes the model unreadable.
    if (std::isinf(f[3]) || std::isinf(f[4]) || std::isinf(f[5])) return std::nullopt;
    local[b] = sm_local(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]);
  }

  std::vector<Matrix> world(count);
  std::vector<bool> resolved(count, false);
  std::vector<std::uint64_t> chain;
  for (std::uint64_t b = 0; b < count; ++b) {
    if (resolved[b]) continue;
    chain.clear();
    std::uint64_t current = b;
    for (;;) {
      if (resolved[current]) break;
      chain.push_back(current);
      // Without a cycle a chain holds each bone at most once and cannot outgrow the count. This
      // also ends the loop for a bone that is its own parent.
      if (chain.size() > count + 1) return std::nullopt;  // the parents form a cycle
      const std::int16_t parent = parents[current];
      if (parent < 0) break;
      if (static_cast<std::uint64_t>(parent) >= count) return fail(KelvoError::invalid(kBoneParentOutOfRange));
      current = static_cast<std::uint64_t>(parent);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const std::int16_t parent = parents[*it];
      world[*it] = parent < 0 ? local[*it] : sm_compose(world[static_cast<std::uint64_t>(parent)], local[*it]);
      resolved[*it] = true;
    }
  }
  return world;
}

Result<std::optional<Model>> Model::read(ByteView bytes, std::uint64_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < kSmHeaderBytes) return std::nullopt;
  if (std::memcmp(bytes.data() + offset, "cmb ", 4) != 0) return std::nullopt;
  const std::uint32_t length = le32(bytes.data() + offset + 4);
  // The length must cover the fixed header, whose last field ends at 0x40 + 4 = 68; the unchecked
  // le32 calls below rely on it.
  if (length < kSmHeaderBytes || le32(bytes.data() + offset + 8) != 6) return std::nullopt;
  if (bytes.size() - offset < length) return std::nullopt;

  Model m;
  // From here on offsets count from the model's own start and are bounded by its own length, so no
  // read reaches neighbouring data in the buffer.
  m.bytes_ = bytes.subspan(offset, length);
  const SmReader r{m.bytes_};
  const std::uint8_t* h = m.bytes_.data();
  m.index_count_ = le32(h + 0x20);
  const std::uint64_t skl = le32(h + 0x24), mats = le32(h + 0x28), tex = le32(h + 0x2C), sklm = le32(h + 0x30);
  m.vatr_ = le32(h + 0x38);
  m.index_data_ = le32(h + 0x3C);
  const std::uint64_t texture_data = le32(h + 0x40);
  if (!r.magic(skl, "skl ") || !r.magic(mats, "mats") || !r.magic(tex, "tex ") || !r.magic(sklm, "sklm") ||
      !r.magic(m.vatr_, "vatr"))
    return std::nullopt;

  // Textures. The count is not trusted: the first record that leaves the model ends the read.
  const auto texture_count = r.u32(tex + 0x08);
  if (!texture_count) return std::nullopt;
  for (std::uint64_t k = 0; k < *texture_count; ++k) {
    const std::uint64_t at = tex + 0x0C + k * kSmTextureBytes;
    // Only the 20 bytes before the name must exist. A last record cut short keeps what there is of
    // its name: with 24 bytes left, 4 bytes of name are read.
    if (!r.fits(at, 20)) return std::nullopt;
    const std::uint8_t* rec = m.bytes_.data() + at;
    Texture t;
    const std::uint32_t data_length = le32(rec);
    t.width = le16(rec + 0x08);
    t.height = le16(rec + 0x0A);
    t.format = le16(rec + 0x0C);
    t.data_type = le16(rec + 0x0E);
    const std::uint64_t data_offset = le32(rec + 0x10);
    const std::uint64_t name_end = std::min<std::uint64_t>(at + kSmTextureBytes, length);
    t.name = model_catalog::lossy_name(m.bytes_.subspan(at + 0x14, name_end - (at + 0x14)));
    std::uint64_t expected = 0;
    if (const auto bpp = water::bits_per_pixel(t.format, t.data_type))
      expected = model_catalog::base_level_size(t.width, t.height, *bpp);
    // Takes at most the base level, and no more than the record declares: 1000 declared against
    // 512 expected gives 512. A format without a known pixel size leaves the expected size at 0
    // and so yields no data.
    const std::uint64_t take = std::min<std::uint64_t>(data_length, expected);
    const auto start = sm_add(texture_data, data_offset);
    if (start && r.fits(*start, take)) t.data = m.bytes_.subspan(*start, take);
    // Added even without data, so that positions in the list still match the texture indices of
    // the materials.
    m.textures_.push_back(std::move(t));
  }

  // Materials.
  const auto material_count = r.u32(mats + 0x08);
  if (!material_count) return std::nullopt;
  for (std::uint64_t k = 0; k < *material_count; ++k) {
    const std::uint64_t at = mats + 0x0C + k * kSmMaterialBytes;
    if (!r.fits(at, kSmMaterialBytes)) return std::nullopt;
    Material mat;
    mat.textures = {*r.i16(at + 0x10), *r.i16(at + 0x28), *r.i16(at + 0x40)};
    // A scale of zero counts as 1; it would otherwise squash all texture coordinates of the
    // material onto one point.
    const auto scale = [](double v) { return v == 0.0 ? 1.0 : v; };
    mat.scale_u = scale(*r.f32(at + 0x5C));
    mat.scale_v = scale(*r.f32(at + 0x60));
    mat.translate_u = *r.f32(at + 0x68);
    mat.translate_v = *r.f32(at + 0x6C);
    mat.additive = *r.u32(at + 0x138) != 0 && *r.u16(at + 0x13E) == 1;
    m.materials_.push_back(mat);
  }

  // Meshes and the shape table.
  const auto mshs_rel = r.u32(sklm + 0x08);
  const auto shp_rel = r.u32(sklm + 0x0C);
  if (!mshs_rel || !shp_rel) return std::nullopt;
  const std::uint64_t mshs = sklm + *mshs_rel;
  m.shp_ = sklm + *shp_rel;
  if (!r.magic(mshs, "mshs") || !r.magic(m.shp_, "shp ")) return std::nullopt;
  const auto mesh_count = r.u32(mshs + 0x08);
  const auto shape_count = r.u32(m.shp_ + 0x08);
  if (!mesh_count || !shape_count) return std::nullopt;
  // Must come before the reserve: it ties the count to the model's size, so a huge count cannot
  // ask for a huge allocation.
  if (!r.fits(mshs + 0x10, static_cast<std::uint64_t>(*mesh_count) * 4)) return std::nullopt;
  m.meshes_.reserve(*mesh_count);
  for (std::uint64_t k = 0; k < *mesh_count; ++k) {
    const std::uint64_t at = mshs + 0x10 + 4 * k;
    m.meshes_.push_back(Mesh{le16(m.bytes_.data() + at), m.bytes_[at + 2]});
  }
  m.shape_count_ = *shape_count;

  auto bones = KELVO_TRY(bone_transforms(m.bytes_, skl));
  if (!bones) return std::nullopt;
  m.bones_ = std::move(*bones);
  return std::optional<Model>(std::move(m));
}

// Failed reads are stored as null too, so a broken shape is decoded once and not on every call. A
// first request changes the map, so concurrent calls on one model need outside locking.
std::shared_ptr<const Shape> Model::shape(std::uint16_t index) {
  if (const auto found = shapes_.find(index); found != shapes_.end()) return found->second;
  auto read = read_shape(index);
  ++shape_reads_;
  shapes_.emplace(index, read);
  return read;
}

// Decodes the usable primitive sets of one shape. Structural damage or a non-finite position in a
// set it decodes discards the whole shape and returns null, while a set of an unsupported kind is
// merely skipped. If all sets are skipped, the result is a shape without triangles, not null.
std::shared_ptr<const Shape> Model::read_shape(std::uint16_t index) const {
  const SmReader r{bytes_};
  if (index >= shape_count_) return nullptr;
  const auto sepd_rel = r.u16(shp_ + 0x10 + 2 * static_cast<std::uint64_t>(index));
  if (!sepd_rel) return nullptr;
  const std::uint64_t sepd = shp_ + *sepd_rel;
  // This one check covers the fixed fields below 0x108, which is why their reads are dereferenced
  // directly.
  if (!r.magic(sepd, "sepd") || !r.fits(sepd, kSmSepdFixedBytes)) return nullptr;

  const std::uint16_t set_count = *r.u16(sepd + 0x08);
  // In both masks bit 0 stands for the position and bit 3 (value 8) for the first texture
  // coordinate.
  const std::uint16_t presence = *r.u16(sepd + 0x0A);
  const std::uint16_t constant_bits = *r.u16(sepd + 0x106);

  // Position stream.
  SmStream position;
  const auto position_scalar = scalar_of(*r.u16(sepd + 0x2C));
  const double position_scale = *r.f32(sepd + 0x28);
  const Vec3 position_constant{*r.f32(sepd + 0x30), *r.f32(sepd + 0x34), *r.f32(sepd + 0x38)};
  // A shape is useless without positions, so an unknown type or a non-finite scale rejects it. For
  // texture coordinates, below, the same defects only switch to the constant value.
  if (!position_scalar || !std::isfinite(position_scale) || !std::isfinite(position_constant[0]) ||
      !std::isfinite(position_constant[1]) || !std::isfinite(position_constant[2]))
    return nullptr;
  position.scalar = *position_scalar;
  position.scale = position_scale;
  position.start = *r.u32(sepd + 0x24);
  position.constant = (constant_bits & 1) != 0 || *r.u16(sepd + 0x2E) != 0 || (presence & 1) == 0;

  // First texture coordinate stream.
  SmStream coordinate;
  const auto coordinate_scalar = scalar_of(*r.u16(sepd + 0x80));
  coordinate.scale = *r.f32(sepd + 0x7C);
  coordinate.start = *r.u32(sepd + 0x78);
  const std::array<double, 2> coordinate_constant{*r.f32(sepd + 0x84), *r.f32(sepd + 0x88)};
  coordinate.constant = !coordinate_scalar || *r.u16(sepd + 0x82) != 0 || (constant_bits & 8) != 0 ||
                        (presence & 8) == 0 || !std::isfinite(coordinate.scale);
  if (coordinate_scalar) coordinate.scalar = *coordinate_scalar;

  if (!position.constant) {
    const auto length = r.u32(vatr_ + 0x0C), offset = r.u32(vatr_ + 0x10);
    if (!length || !offset) return nullptr;
    position.stream_length = *length;
    position.stream_offset = *offset;
  }
  if (!coordinate.constant) {
    const auto length = r.u32(vatr_ + 0x24), offset = r.u32(vatr_ + 0x28);
    if (!length || !offset) return nullptr;
    coordinate.stream_length = *length;
    coordinate.stream_offset = *offset;
  }

  auto shape = std::make_shared<Shape>();
  // Index bytes already turned into triangles: sets that reuse one index range over and over
  // cannot make a shape larger than its model's index data would allow.
  std::uint64_t index_bytes_used = 0;
  // The budget counts 2 bytes per index whatever a set's index type. With an index count of 300 it
  // is 600 bytes; one set of 300 two-byte indices uses it up, and a second such set over the same
  // range makes the shape null.
  const std::uint64_t index_data_bytes = static_cast<std::uint64_t>(index_count_) * 2;
  for (std::uint64_t s = 0; s < set_count; ++s) {
    const auto prms_rel = r.u16(sepd + 0x108 + 2 * s);
    if (!prms_rel) return nullptr;
    const std::uint64_t prms = sepd + *prms_rel;
    if (!r.magic(prms, "prms")) return nullptr;
    const auto skinning = r.i16(prms + 0x0C);
    const auto bone_table_length = r.i16(prms + 0x0E);
    const auto bone_table = r.u32(prms + 0x10);
    const auto prm_rel = r.u32(prms + 0x14);
    if (!skinning || !bone_table_length || !bone_table || !prm_rel) return nullptr;
    const std::uint64_t prm = prms + *prm_rel;
    if (!r.magic(prm, "prm ")) return nullptr;
    const auto flag_a = r.u32(prm + 0x08), flag_b = r.u32(prm + 0x0C);
    const auto index_type = r.u16(prm + 0x10), index_count = r.u16(prm + 0x14), first_index = r.u16(prm + 0x16);
    if (!flag_a || !flag_b || !index_type || !index_count || !first_index) return nullptr;
    unsigned index_size = 0;
    if (*index_type == 0x1401) index_size = 1;
    if (*index_type == 0x1403) index_size = 2;
    if (*index_type == 0x1405) index_size = 4;
    // Passes over sets with an unknown index type, with skinning, or with a bone table of any
    // length but one. It stands after the chunk checks, so damaged offsets reject the shape even
    // in a set that would be skipped.
    if (index_size == 0 || *flag_a == 0 || *flag_b != 0 || *skinning != 0 || *bone_table_length != 1) continue;

    const auto bone = r.u16(prms + *bone_table);
    if (!bone || *bone >= bones_.size()) return nullptr;
    const Matrix& world = bones_[*bone];
    // first_index counts in steps of 2 bytes for every index type: 10 means byte 20, also for
    // one-byte or four-byte indices.
    const std::uint64_t range_start = static_cast<std::uint64_t>(*first_index) * 2;
    const std::uint64_t range_length = static_cast<std::uint64_t>(*index_count) * index_size;
    if (range_start + range_length > index_data_bytes) return nullptr;
    if (!r.fits(index_data_ + range_start, range_length)) return nullptr;
    index_bytes_used += range_length;
    if (index_bytes_used > index_data_bytes) return nullptr;

    const std::uint8_t* indices = bytes_.data() + index_data_ + range_start;
    const auto index_at = [&](std::uint64_t k) -> std::uint32_t {
      const std::uint8_t* p = indices + k * index_size;
      return index_size == 1 ? p[0] : index_size == 2 ? le16(p) : le32(p);
    };
    // Three indices form a triangle and a remainder is dropped: 10 indices give 3 triangles. This
    // keeps index_at inside the range checked above.
    const std::uint64_t triangles = *index_count / 3;
    // Room for this set's triangles, growing geometrically over many sets.
    if (const std::size_t wanted = shape->triangles.size() + triangles; wanted > shape->triangles.capacity()) {
      // At least doubles the capacity; reserving the exact need of each set would move all earlier
      // triangles again and again.
      shape->triangles.reserve(std::max(wanted, 2 * shape->triangles.capacity()));
      shape->means.reserve(shape->triangles.capacity());
    }
    for (std::uint64_t t = 0; t < triangles; ++t) {
      Triangle triangle;
      std::array<double, 3> us{}, vs{};
      for (int v = 0; v < 3; ++v) {
        const std::uint32_t vertex = index_at(3 * t + static_cast<std::uint64_t>(v));
        double p[3] = {position_constant[0], position_constant[1], position_constant[2]};
        if (!position.constant && !sm_read_vertex(r, vatr_, position, vertex, 3, p)) return nullptr;
        Vec3 out;
        for (int i = 0; i < 3; ++i) out[i] = ((world[i][0] * p[0] + world[i][1] * p[1]) + world[i][2] * p[2]) + world[i][3];
        // A non-finite result can come from the bone matrix or from a float stream; stopping it
        // here lets centre() compare positions without meeting NaN.
        if (!std::isfinite(out[0]) || !std::isfinite(out[1]) || !std::isfinite(out[2])) return nullptr;
        double uv[2] = {coordinate_constant[0], coordinate_constant[1]};
        if (!coordinate.constant && !sm_read_vertex(r, vatr_, coordinate, vertex, 2, uv)) return nullptr;
        triangle[v] = Vertex{vertex, out};
        us[v] = uv[0];
        vs[v] = uv[1];
      }
      shape->triangles.push_back(triangle);
      // Pushed together with the triangle, so means[i] belongs to triangles[i]. These are the
      // shape's own coordinates, without the material's scale and translation; u values 0, 0.5 and
      // 1 give 0.5.
      shape->means.push_back({sm_sum3(us[0], us[1], us[2]) / 3, sm_sum3(vs[0], vs[1], vs[2]) / 3});
    }
  }
  return shape;
}

// Middle of the box around all readable meshes, not the average of their vertices: x from -10 to
// 30 gives 10. Meshes whose shape is null are left out, and without any triangle the result is the
// origin. The first call decodes the shapes not yet cached; later ones return the stored value.
Vec3 Model::centre() {
  if (centre_) return *centre_;
  Vec3 low{}, high{};
  bool any = false;
  for (const Mesh& mesh : meshes_) {
    const auto s = shape(mesh.shape);
    if (!s) continue;
    for (const Triangle& t : s->triangles) {
      for (const Vertex& v : t) {
        for (int i = 0; i < 3; ++i) {
          // The first vertex sets both bounds on each axis. The flag turns true only after all
          // three axes are done; otherwise y and z would start from 0.
          if (!any || v.position[i] < low[i]) low[i] = v.position[i];
          if (!any || v.position[i] > high[i]) high[i] = v.position[i];
        }
        any = true;
      }
    }
  }
  centre_ = any ? Vec3{(low[0] + high[0]) * 0.5, (low[1] + high[1]) * 0.5, (low[2] + high[2]) * 0.5} : Vec3{0, 0, 0};
  return *centre_;
}

}  // namespace kelvo_assets::scene_lights::model
