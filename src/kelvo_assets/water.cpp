/*
 * Pulls texture records out of 3DS model files and judges from a texture's name whether it shows
 * water. zsi_textures and zar_textures each find the models in their container and pass them to
 * cmb_textures, which appends to one shared list. Offsets read from a file are widened to 64 bits
 * before they are added, so sums cannot wrap ahead of their range checks. water_role works on
 * names alone and leaves the choice of role to role_of.
 */
#include "kelvo_assets/water.hpp"
#include "kelvo_assets/le_fields.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "kelvo_assets/name_table.hpp"

namespace kelvo_assets::water {

using kelvo_base::fail;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;

namespace {

constexpr std::uint32_t kZarMagic = 0x0152415A;  // "ZAR" 0x01
constexpr std::uint32_t kBuiltinCmbVersion = 6;
constexpr std::uint64_t kBuiltinCmbHeader = 68;
// Both fields hold offsets counted from the model's start. The later one ends at byte 68, so the
// header size check covers reading them.
constexpr std::uint64_t kBuiltinChunkField = 44;
constexpr std::uint64_t kBuiltinDataBaseField = 64;

bool wt_contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// Does no range check: the caller must already know that offset and length lie inside data. The
// view points into data and lives no longer than it.
std::string_view wt_view(ByteView data, std::uint64_t offset, std::size_t length) {
  return {reinterpret_cast<const char*>(data.data()) + offset, length};
}

}  // namespace

// Format and type must be judged together: type 0x1401 means 32, 24, 8 or 16 bits depending on the
// format. For a pair without a value, cmb_textures skips that texture and goes on.
std::optional<unsigned> bits_per_pixel(std::uint16_t format, std::uint16_t type) {
  switch (format) {
    case 0x6752:
      if (type == 0x8033 || type == 0x8034) return 16;
      if (type == 0x1401) return 32;
      return std::nullopt;
    case 0x6754:
      if (type == 0x1401) return 24;
      if (type == 0x8363) return 16;
      return std::nullopt;
    case 0x6756:
    case 0x6757:
      if (type == 0x1401) return 8;
      if (type == 0x6761) return 4;
      return std::nullopt;
    case 0x6758:
      if (type == 0x1401) return 16;
      if (type == 0x6760) return 8;
      return std::nullopt;
    case 0x675A:
      if (type == 0) return 4;
      return std::nullopt;
    case 0x675B:
      if (type == 0) return 8;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

KelvoError truncated() { return KelvoError::invalid("Model file is truncated"); }

Result<std::uint16_t> u16_at(ByteView data, std::uint64_t offset) {
  // Testing the offset first keeps the unsigned subtraction from wrapping. With 10 bytes of data,
  // offset 8 is the last that passes.
  if (offset > data.size() || data.size() - offset < 2) return fail(truncated());
  return le16(data.data() + offset);
}

Result<std::uint32_t> u32_at(ByteView data, std::uint64_t offset) {
  if (offset > data.size() || data.size() - offset < 4) return fail(truncated());
  return le32(data.data() + offset);
}

Status cmb_textures(ByteView data, std::uint64_t p, std::vector<CmbTexture>& out) {
  const std::uint64_t size = data.size();
  // A short rest, another magic, another version or an impossible size is not an error, since
  // zsi_textures also offers chance matches. Past these checks the bytes count as a model, and a
  // missing texture chunk fails the call.
  if (p > size || size - p < kBuiltinCmbHeader) return {};
  if (le32(data.data() + p) != model_catalog::kCmbMagic) return {};
  if (le32(data.data() + p + 8) != kBuiltinCmbVersion) return {};
  const std::uint32_t model_size = le32(data.data() + p + 4);
  if (model_size < kBuiltinCmbHeader || model_size > size - p) return {};
  const std::uint64_t chunk = p + le32(data.data() + p + kBuiltinChunkField);
  const std::uint64_t data_base = p + le32(data.data() + p + kBuiltinDataBaseField);
  if (chunk > size || size - chunk < 4 || le32(data.data() + chunk) != model_catalog::kTexMagic) {
    return fail(KelvoError::invalid("CMB texture chunk is missing"));
  }
  const std::uint32_t count = KELVO_TRY(u32_at(data, chunk + 8));
  // The count is not trusted: the walk ends at the first record that leaves the data.
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint64_t r = chunk + 12 + 36 * k;
    if (r > size || size - r < 20) return fail(truncated());
    const std::uint8_t* rec = data.data() + r;
    const std::uint32_t data_size = le32(rec);
    const std::uint16_t width = le16(rec + 8);
    const std::uint16_t height = le16(rec + 10);
    const std::optional<unsigned> bpp = bits_per_pixel(le16(rec + 12), le16(rec + 14));
    const std::uint64_t image = data_base + le32(rec + 16);
    // The name takes the record's last 16 bytes, or fewer when the data ends inside them. The
    // check for 20 bytes above keeps this length from going negative.
    const std::uint64_t name_end = std::min<std::uint64_t>(r + 36, size);
    if (!bpp) continue;
    const std::uint64_t base_size = model_catalog::base_level_size(width, height, *bpp);
    // data_size may exceed the full-size image; only the first base_size bytes are used. A record
    // whose image does not fit is skipped without ending the walk.
    if (data_size < base_size || image > size || size - image < base_size) continue;
    out.push_back(CmbTexture{model_catalog::lossy_name(data.subspan(r + 20, name_end - (r + 20))), width, height,
                             data.subspan(image, base_size)});
  }
  return {};
}

Result<std::vector<CmbTexture>> zsi_textures(ByteView data) {
  std::vector<CmbTexture> out;
  static constexpr std::array<std::uint8_t, 4> kCmb = {'c', 'm', 'b', ' '};
  auto at = data.begin();
  for (;;) {
    at = std::search(at, data.end(), kCmb.begin(), kCmb.end());
    if (at == data.end()) break;
    KELVO_TRY(cmb_textures(data, static_cast<std::uint64_t>(at - data.begin()), out));
    // Moves on a single byte instead of past the model, which is how nested models are found.
    ++at;
  }
  return out;
}

Result<std::vector<CmbTexture>> zar_textures(ByteView data) {
  std::vector<CmbTexture> out;
  if (data.size() < 4 || le32(data.data()) != kZarMagic) return out;
  if (data.size() < 24) return fail(truncated());
  const std::uint16_t type_count = le16(data.data() + 8);
  const std::uint16_t file_count = le16(data.data() + 10);
  const std::uint64_t types = le32(data.data() + 12);
  const std::uint64_t files = le32(data.data() + 16);
  const std::uint64_t data_offsets = le32(data.data() + 20);

  // Every name offset the records hold, measured in one pass.
  // Records lie one after another, so the first that leaves the data ends its table.
  std::vector<std::uint64_t> name_offsets;
  // A failed read only ends this collecting pass; the later loops read the same fields and report
  // the error. An offset they do read was therefore collected here, so zar_name asks only for
  // measured names.
  for (std::uint64_t t = 0; t < type_count; ++t) {
    auto o = u32_at(data, types + 16 * t + 8);
    if (!o) break;
    name_offsets.push_back(*o);
  }
  for (std::uint64_t i = 0; i < file_count; ++i) {
    auto o = u32_at(data, files + 8 * i + 4);
    if (!o) break;
    name_offsets.push_back(*o);
  }
  const name_table::NameTable names(data, name_offsets);
  const auto zar_name = [&](std::uint64_t offset) -> Result<std::string_view> {
    const name_table::Name& n = names.at(offset);
    if (!n.terminated) return fail(KelvoError::invalid("ZAR name is not terminated"));
    return wt_view(data, offset, n.length);
  };

  std::vector<bool> listed_as_cmb(file_count, false);
  for (std::uint64_t t = 0; t < type_count; ++t) {
    const std::uint64_t record = types + 16 * t;
    const std::uint32_t count = KELVO_TRY(u32_at(data, record));
    const std::uint32_t list = KELVO_TRY(u32_at(data, record + 4));
    const std::uint32_t name_offset = KELVO_TRY(u32_at(data, record + 8));
    if (KELVO_TRY(zar_name(name_offset)) != "cmb") continue;
    // Covers the unchecked reads below. With 10 bytes left, two indices fit and a count of 3
    // fails.
    if (list > data.size() || (data.size() - list) / 4 < count) return fail(truncated());
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::uint32_t index = le32(data.data() + list + 4 * k);
      if (index < file_count) listed_as_cmb[index] = true;
    }
  }
  for (std::uint64_t i = 0; i < file_count; ++i) {
    const std::uint32_t member_size = KELVO_TRY(u32_at(data, files + 8 * i));
    const std::uint32_t name_offset = KELVO_TRY(u32_at(data, files + 8 * i + 4));
    // A member listed under the "cmb" type is taken without looking at its name, so an
    // unterminated name there does no harm.
    if (!listed_as_cmb[i] && !std::string_view(KELVO_TRY(zar_name(name_offset))).ends_with(".cmb")) continue;
    // A member reaching past the end is cut, not refused: in 1000 bytes, start 900 with size 300
    // leaves 100. A start beyond the end leaves nothing, which cmb_textures passes over.
    const std::uint64_t start = std::min<std::uint64_t>(KELVO_TRY(u32_at(data, data_offsets + 4 * i)), data.size());
    const std::uint64_t length = std::min<std::uint64_t>(member_size, data.size() - start);
    KELVO_TRY(cmb_textures(data.subspan(start, length), 0, out));
  }
  return out;
}

// The order decides when several words occur: "taki_kawa" gives 4, not 2.
std::uint8_t role_of(std::string_view lowered) {
  if (wt_contains(lowered, "taki")) return 4;
  if (wt_contains(lowered, "uvwater")) return 8;
  if (wt_contains(lowered, "riv") || wt_contains(lowered, "kawa")) return 2;
  return 1;
}

// A name needs a candidate word and no exclusion: "Water01" gives 1, "water_iwa" gives 0.
std::uint8_t water_role(std::string_view texture_name) {
  static constexpr std::string_view kCandidates[] = {
      "water", "riv", "kawa", "taki", "idomizu", "mizusoko", "bmizu", "hole_mizu",
      "niwa_mizu", "drag_mizu", "rm_mizu", "ydan_mizu", "wsea", "hwat", "sea0"};
  static constexpr std::string_view kExclusions[] = {
      "kabe", "yuka", "hasira", "_ten", "iwa", "emblem", "futi", "hari", "toge", "tunagi", "_obj", "ranma",
      "_dg_", "_bs_", "kasumi", "nawa", "angel", "hikari", "entran", "mizukusa", "mizuzou", "sumi", "huchi",
      "fallmaster"};
  std::string lowered(texture_name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto in_name = [&](std::string_view word) { return wt_contains(lowered, word); };
  const bool candidate = std::any_of(std::begin(kCandidates), std::end(kCandidates), in_name) ||
                         lowered.ends_with("wate") || lowered.ends_with("wate\n");
  if (!candidate) return 0;
  if (std::any_of(std::begin(kExclusions), std::end(kExclusions), in_name)) return 0;
  // Rejects "awa_" only where no letter precedes it, so "kawa_01" stays water. Every occurrence is
  // tested: "kawa_awa_1" passes at the first and is rejected at the second.
  for (std::size_t at = lowered.find("awa_"); at != std::string::npos; at = lowered.find("awa_", at + 1)) {
    if (at == 0 || lowered[at - 1] < 'a' || lowered[at - 1] > 'z') return 0;
  }
  return role_of(lowered);
}

// Matching is case-sensitive. A ".zar" counts in any folder, a ZSI only under "scene/" with the
// "_info.zsi" ending.
bool is_model_file(std::string_view name) {
  return name.ends_with(".zar") ||
         (name.size() >= 9 && name.starts_with("scene/") && name.ends_with("_info.zsi"));
}

}  // namespace kelvo_assets::water
