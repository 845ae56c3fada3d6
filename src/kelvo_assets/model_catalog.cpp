/*
 * Reads texture images out of ZSI and GAR model files, and maps texture names to water masks by
 * the word rules of a JSON profile. Profile::parse builds and checks the profile; files then hands
 * a visitor the contents of those files in the profile's directories that end in a listed suffix.
 * That walk does not decompress, so packed data must go through unpack_lzs before textures, which
 * picks the ZSI or GAR reader by file name; both readers end in cmb_textures. Offsets taken from
 * file data are checked against the data's size before use, and bad input comes back as a failed
 * Result or Status.
 */
#include "kelvo_assets/model_catalog.hpp"
#include "kelvo_assets/le_fields.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <map>
#include <utility>

#include "kelvo_assets/name_table.hpp"
#include "kelvo_assets/water.hpp"
#include "kelvo_assets/romfs.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/os/file_status.hpp"

namespace kelvo_assets::model_catalog {

using kelvo_base::fail;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;

namespace {

constexpr std::string_view kOutOfBounds = "model read out of bounds";

// The cast matters where char is signed: bytes from 0x80 up would be negative there and pass the
// test.
bool mc_is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Changes A to Z only, whatever the locale; bytes outside ASCII pass through untouched.
std::string mc_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

KelvoError invalid(std::string_view message) { return KelvoError::invalid(std::string(message)); }

Result<ByteView> bytes(ByteView data, std::uint64_t offset, std::uint64_t length) {
  // Tested before the sum below is formed, since a wrapped offset + length could look small and
  // pass the size check.
  if (offset > std::numeric_limits<std::uint64_t>::max() - length) return fail(invalid("model extent overflow"));
  if (offset + length > data.size()) return fail(invalid(kOutOfBounds));
  return data.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

Result<std::uint16_t> u16_at(ByteView data, std::uint64_t offset) {
  const ByteView b = KELVO_TRY(bytes(data, offset, 2));
  return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

Result<std::uint32_t> u32_at(ByteView data, std::uint64_t offset) {
  const ByteView b = KELVO_TRY(bytes(data, offset, 4));
  return le32(b.data());
}

// Takes the text up to the first zero byte, or the whole field if it has none, so a 16-byte field
// can hold 16 characters without a terminator.
Result<std::string> name(ByteView field) {
  const auto nul = std::find(field.begin(), field.end(), std::uint8_t{0});
  std::string text(field.begin(), nul);
  if (!mc_is_ascii(text)) return fail(invalid("non-ASCII model name"));
  return text;
}

// Cuts at the first zero byte as name does, but cannot fail: each byte from 0x80 up becomes
// U+FFFD, which is three bytes in UTF-8, so the result can be longer than the field.
std::string lossy_name(ByteView field) {
  std::string text;
  for (std::uint8_t b : field) {
    if (b == 0) break;
    if (b < 0x80) {
      text.push_back(static_cast<char>(b));
    } else {
      text += "\xEF\xBF\xBD";
    }
  }
  return text;
}

// Byte size of the largest image level. Each side is rounded up to a multiple of 8, with 8 as the
// least: 5 by 20 at 4 bits per pixel counts as 8 by 24, giving 96 bytes. The arithmetic is 64-bit,
// so two sides of 65535 do not overflow.
std::uint64_t base_level_size(std::uint16_t width, std::uint16_t height, unsigned bits_per_pixel) {
  const auto side = [](std::uint16_t v) {
    const std::uint64_t at_least = std::max<std::uint64_t>(v, 8);
    return (at_least + 7) / 8 * 8;
  };
  return side(width) * side(height) * bits_per_pixel / 8;
}

kelvo_base::os::OsResult<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path) {
  auto bytes = kelvo_base::fsutil::read_file(path, kMaxRomfsFileBytes);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// A path whose status cannot be read counts as not a folder, so files then treats it as an image
// and any error comes from there.
bool is_romfs_folder(const std::filesystem::path& romfs) {
  const auto status = kelvo_base::os::status_follow(romfs);
  return status && status->type == kelvo_base::os::FileType::Directory;
}

// ---- LzS ------------------------------------------------------------------------------------

Result<std::vector<std::uint8_t>> unpack_lzs(ByteView data) {
  // Data without the magic, or too short to hold it, is returned as an unchanged copy, so callers
  // need not know beforehand whether a file is packed.
  if (data.size() < 4 || le32(data.data()) != kLzsMagic) return std::vector<std::uint8_t>(data.begin(), data.end());
  if (data.size() < 16) return fail(invalid(kOutOfBounds));
  const std::uint32_t declared = le32(data.data() + 8);
  const std::uint32_t packed = le32(data.data() + 12);
  // The packed size must account for every byte after the 16-byte header, and the declared output
  // is capped before any memory is reserved for it.
  if (declared == 0 || declared > kMaxLzsOutput || packed != data.size() - 16) {
    return fail(invalid("invalid LzS extent"));
  }
  // The decoder's 4096-byte ring always holds the latest output, so a ring position is a
  // distance back into the output; positions never written still hold the ring's zeros.
  const std::size_t total = declared;
  // Reserved in one piece; pages are touched only as output is written, a stretch ahead of
  // the decoder at a time, so a stream that fails early costs little.
  constexpr std::size_t kGroupMost = 8 * 18;  // one flag byte's tokens write at most this
  std::vector<std::uint8_t> out;
  out.reserve(total);
  const std::uint8_t* const in = data.data();
  const std::size_t end = data.size();
  std::size_t at = 16;
  std::size_t n = 0;
  while (n < total) {
    // Makes room for a whole flag group, so the writes below need no growth check. Once the buffer
    // has reached total, the tests against total keep writes inside it instead. The earlier
    // reserve means this resize does not move the data.
    if (out.size() - n < kGroupMost && out.size() < total) out.resize(std::min(total, n + kGroupMost + (1u << 16)));
    std::uint8_t* const o = out.data();
    if (at >= end) return fail(invalid(kOutOfBounds));
    unsigned flags = in[at++];
    // Flag bits are used from the lowest up: 1 copies one literal byte, 0 reads a two-byte back
    // reference. The loop also ends in mid-group once the output is complete.
    for (int bit = 0; bit < 8 && n < total; ++bit, flags >>= 1) {
      if (flags & 1u) {
        if (at >= end) return fail(invalid(kOutOfBounds));
        o[n++] = in[at++];
        continue;
      }
      if (end - at < 2) return fail(invalid(kOutOfBounds));
      const unsigned b0 = in[at];
      const unsigned b1 = in[at + 1];
      at += 2;
      // The low four bits of the second byte give a length of 3 to 18; its high four bits are the
      // top of the 12-bit ring position.
      const std::size_t length = (b1 & 0x0Fu) + 3;
      const std::size_t ring_pos = ((b1 & 0xF0u) << 4) | b0;
      if (length > total - n) return fail(invalid("oversized LzS reference"));
      // Output byte n belongs at ring position (n + 0xFEE) & 0xFFF, so the difference is how far
      // back the source lies. With n = 10 and bytes EE F0, ring_pos is 0xFEE and the length is 3,
      // so distance is 10 and the copy starts at output byte 0.
      std::size_t distance = (n + 0xFEE - ring_pos) & 0xFFF;
      // Zero means the slot about to be overwritten, which still holds the byte written one full
      // ring earlier.
      if (distance == 0) distance = 4096;
      // A block copy is valid only if the source lies wholly within the output and does not
      // overlap the target.
      if (n >= distance && distance >= length) {
        std::memcpy(o + n, o + n - distance, length);
      } else {
        // Goes byte by byte so that an overlapping reference reads what it has just written:
        // distance 1 with length 5 repeats the last byte five times. Sources before the start of
        // the output read as zero.
        for (std::size_t j = n; j < n + length; ++j) o[j] = j >= distance ? o[j - distance] : 0;
      }
      n += length;
    }
  }
  out.resize(n);
  return out;
}

// ---- Profile reading -----------------------------------------------------------------------

namespace {

// A shape fault while reading; the reader's own wording is never shown.
struct ProfileShapeFault {};

// Lets the reader address fields by number whichever form the JSON takes: {"exclude": [], "roles":
// []} and [[], []] give the same two fields. It keeps pointers into the JSON value, which must
// therefore outlive the record.
class ProfileRecord {
 public:
  // The value as a record of these keys: an object holding them all, or an array of exactly
  // as many fields in this order.
  ProfileRecord(const JsonValue& value, std::initializer_list<std::string_view> keys) {
    if (const JsonObject* object = value.as_object()) {
      for (std::string_view key : keys) {
        const JsonValue* member = object->find(key);
        if (member == nullptr) throw ProfileShapeFault{};
        // Stored in the order of keys, not the object's own order, so that an index means the same
        // field in both forms. Further members of an object are ignored.
        fields_.push_back(member);
      }
    } else if (const JsonArray* array = value.as_array()) {
      if (array->size() != keys.size()) throw ProfileShapeFault{};
      for (const JsonValue& field : *array) fields_.push_back(&field);
    } else {
      throw ProfileShapeFault{};
    }
  }
  const JsonValue& operator[](std::size_t i) const { return *fields_[i]; }

 private:
  std::vector<const JsonValue*> fields_;
};

std::string profile_text(const JsonValue& v) {
  const std::string* s = v.as_string();
  if (s == nullptr) throw ProfileShapeFault{};
  return *s;
}

// The limit is the range of the type the caller narrows to, so its cast cannot lose bits.
std::uint64_t profile_unsigned(const JsonValue& v, std::uint64_t max) {
  const std::optional<std::uint64_t> n = v.is_uint() ? v.as_u64() : std::nullopt;
  if (!n || *n > max) throw ProfileShapeFault{};
  return *n;
}

std::vector<std::string> profile_texts(const JsonValue& v) {
  const JsonArray* a = v.as_array();
  if (a == nullptr) throw ProfileShapeFault{};
  std::vector<std::string> out;
  for (const JsonValue& e : *a) out.push_back(profile_text(e));
  return out;
}

// The indexes follow the order of the key lists, so reordering a list means changing the indexes
// too. Checks only shape and integer width and throws on a mismatch; profile_within_bounds judges
// the values.
Profile read_profile(const JsonValue& value) {
  const ProfileRecord top(value, {"title", "revision", "directories", "suffixes", "zsi_magic", "cmb", "water_rules"});
  Profile p;
  p.title = profile_text(top[0]);
  p.revision = static_cast<std::uint32_t>(profile_unsigned(top[1], UINT32_MAX));
  p.directories = profile_texts(top[2]);
  p.suffixes = profile_texts(top[3]);
  p.zsi_magic = profile_text(top[4]);
  const ProfileRecord cmb(top[5], {"version", "header_bytes", "texture_chunk_offset", "texture_data_offset"});
  p.cmb.version = static_cast<std::uint32_t>(profile_unsigned(cmb[0], UINT32_MAX));
  p.cmb.header_bytes = profile_unsigned(cmb[1], UINT64_MAX);
  p.cmb.texture_chunk_offset = profile_unsigned(cmb[2], UINT64_MAX);
  p.cmb.texture_data_offset = profile_unsigned(cmb[3], UINT64_MAX);
  const ProfileRecord rules(top[6], {"exclude", "roles"});
  p.water_rules.exclude = profile_texts(rules[0]);
  const JsonArray* roles = rules[1].as_array();
  if (roles == nullptr) throw ProfileShapeFault{};
  for (const JsonValue& r : *roles) {
    const ProfileRecord role(r, {"contains", "mask"});
    p.water_rules.roles.push_back(
        Role{profile_texts(role[0]), static_cast<std::uint8_t>(profile_unsigned(role[1], UINT8_MAX))});
  }
  return p;
}

// A directory must be a single path component, because files joins it to the RomFS root;
// separators, colons and dot names could lead elsewhere.
bool profile_folder_name_ok(std::string_view d) {
  return !d.empty() && d != "." && d != ".." && d.find_first_of("/\\:") == std::string_view::npos;
}

// An empty word must be refused because it occurs in every string: as an exclude word it would
// make water_role return 0 for all textures.
bool profile_words_ok(const std::vector<std::string>& words) {
  return std::all_of(words.begin(), words.end(), [](const std::string& w) { return !w.empty() && mc_is_ascii(w); });
}

bool profile_within_bounds(const Profile& p) {
  if (p.title.empty() || p.revision == 0) return false;
  if (p.directories.empty() || !std::all_of(p.directories.begin(), p.directories.end(), profile_folder_name_ok)) {
    return false;
  }
  // An empty suffix would match every file name.
  if (p.suffixes.empty() ||
      std::any_of(p.suffixes.begin(), p.suffixes.end(), [](const std::string& s) { return s.empty(); })) {
    return false;
  }
  // Eight hex digits spell the four leading bytes that zsi_models compares.
  if (p.zsi_magic.size() != 8 || !std::all_of(p.zsi_magic.begin(), p.zsi_magic.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      })) {
    return false;
  }
  // The minimum of 12 covers the three words cmb_textures reads first, and keeps the subtraction
  // of 4 below from wrapping.
  if (p.cmb.header_bytes < 12 || p.cmb.header_bytes > 4096) return false;
  // Each offset must leave room for a 32-bit word inside the header: with 64 header bytes, the
  // last valid offset is 60.
  if (p.cmb.texture_chunk_offset > p.cmb.header_bytes - 4 || p.cmb.texture_data_offset > p.cmb.header_bytes - 4) {
    return false;
  }
  if (!profile_words_ok(p.water_rules.exclude)) return false;
  for (const Role& r : p.water_rules.roles) {
    // A mask of 0 is refused because water_role returns 0 for no match; 15 is the largest value
    // that fits in four bits.
    if (r.contains.empty() || !profile_words_ok(r.contains) || r.mask < 1 || r.mask > 15) return false;
  }
  return true;
}

}  // namespace

Result<Profile> Profile::parse(const JsonValue& value) {
  Profile p;
  // Shape faults travel as exceptions only as far as this function; callers see an ordinary failed
  // Result.
  try {
    p = read_profile(value);
  } catch (const ProfileShapeFault&) {
    return fail(invalid("invalid water catalog profile"));
  }
  if (!profile_within_bounds(p)) return fail(invalid("invalid water catalog profile bounds"));
  return p;
}

// Visits files one at a time, and a failing visit, read or cancel check ends the walk at once, so
// the visitor may already have seen earlier files.
Status Profile::files(const std::filesystem::path& romfs, const kelvo_base::CancelToken& cancel,
                       const ModelFileVisitor& visit) const {
  const auto selected = [&](std::string_view file_name) {
    return std::any_of(suffixes.begin(), suffixes.end(), [&](const std::string& s) { return file_name.ends_with(s); });
  };
  if (!is_romfs_folder(romfs)) {
    return romfs::image_files(romfs, directories, cancel, [&](const std::string& entry, romfs::Bytes data) -> Status {
      if (!selected(entry)) return {};
      return visit(entry, std::move(data));
    });
  }
  for (const std::string& directory : directories) {
    for (const romfs::Entry& entry : romfs::sorted_entries(romfs / kelvo_base::os::path_from_utf8(directory))) {
      KELVO_TRY(cancel.check());
      const auto status = kelvo_base::os::status_follow(entry.path);
      // Subfolders, entries whose status cannot be read and names without a listed suffix are
      // skipped silently; a selected file that cannot be read is an error.
      if (!status || status->type != kelvo_base::os::FileType::Regular || !selected(entry.name)) continue;
      auto data = read_file_bytes(entry.path);
      if (!data) return fail(KelvoError::io("Cannot read model", std::move(data).error()));
      KELVO_TRY(visit(directory + "/" + entry.name, std::move(*data)));
    }
  }
  return {};
}

// Exclude words win over every role, and among the roles the first match in profile order decides.
// With "fall" excluded, "WaterFall01" gives 0 even if a role lists "water". Only the texture name
// is lowered, so rule words match only when written in lower case.
std::uint8_t Profile::water_role(std::string_view texture_name) const {
  const std::string lowered = mc_lower_ascii(texture_name);
  const auto occurs = [&](const std::string& word) { return lowered.find(word) != std::string::npos; };
  if (std::any_of(water_rules.exclude.begin(), water_rules.exclude.end(), occurs)) return 0;
  for (const Role& role : water_rules.roles) {
    if (std::any_of(role.contains.begin(), role.contains.end(), occurs)) return role.mask;
  }
  return 0;
}

// ---- Strict container readers --------------------------------------------------------------

Status Profile::cmb_textures(ByteView slice, std::vector<CmbTexture>& out) const {
  if (slice.size() < cmb.header_bytes || slice.size() < 4) return fail(invalid(kOutOfBounds));
  if (le32(slice.data()) != kCmbMagic) return fail(invalid("unsupported CMB header/version"));
  if (slice.size() < 12) return fail(invalid(kOutOfBounds));
  if (le32(slice.data() + 8) != cmb.version) return fail(invalid("unsupported CMB header/version"));
  const std::uint32_t model_size = le32(slice.data() + 4);
  if (model_size < cmb.header_bytes) return fail(invalid("invalid CMB extent"));
  if (model_size > slice.size()) return fail(invalid(kOutOfBounds));
  // The slice may run on past this model, as it does when zsi_models passes the rest of its file.
  // Cutting it to the declared size keeps the offsets below from reaching into what follows.
  const ByteView model = slice.first(model_size);

  const std::uint32_t chunk = KELVO_TRY(u32_at(model, cmb.texture_chunk_offset));
  const std::uint32_t data_base = KELVO_TRY(u32_at(model, cmb.texture_data_offset));
  if (KELVO_TRY(u32_at(model, chunk)) != kTexMagic) return fail(invalid("missing CMB texture chunk"));
  const std::uint32_t count = KELVO_TRY(u32_at(model, std::uint64_t{chunk} + 8));
  // Checks the extent of all 36-byte records at once, so the loop can read them directly. The
  // product is formed in 64 bits, where a 32-bit count cannot overflow it.
  const ByteView records = KELVO_TRY(bytes(model, std::uint64_t{chunk} + 12, std::uint64_t{count} * 36));

  for (std::size_t k = 0; k < count; ++k) {
    const ByteView r = records.subspan(k * 36, 36);
    const std::uint32_t data_size = le32(r.data());
    const std::uint16_t width = static_cast<std::uint16_t>(r[8] | r[9] << 8);
    const std::uint16_t height = static_cast<std::uint16_t>(r[10] | r[11] << 8);
    const std::uint16_t format = static_cast<std::uint16_t>(r[12] | r[13] << 8);
    const std::uint16_t type = static_cast<std::uint16_t>(r[14] | r[15] << 8);
    const std::uint32_t image_offset = le32(r.data() + 16);
    // Read before the skip below, so a non-ASCII name fails the model even when its texture would
    // have been passed over.
    std::string texture_name = KELVO_TRY(name(r.subspan(20, 16)));
    const std::optional<unsigned> bpp = water::bits_per_pixel(format, type);
    // A format without a known pixel size is not an error; the record is just left out, as are all
    // records when the data offset is zero.
    if (data_base == 0 || !bpp) continue;
    if (width == 0 || height == 0) return fail(invalid("invalid CMB base mip extent"));
    const std::uint64_t base_size = base_level_size(width, height, *bpp);
    // The record may declare more data than the base level needs, but not less. A 64 by 32 texture
    // at 4 bits per pixel needs 1024 bytes, and only those are taken.
    if (data_size < base_size) return fail(invalid("invalid CMB base mip extent"));
    const ByteView base = KELVO_TRY(bytes(model, std::uint64_t{data_base} + image_offset, base_size));
    out.push_back(CmbTexture{std::move(texture_name), width, height, base});
  }
  return {};
}

namespace {

// Finds models by scanning for the bytes "cmb " instead of reading a table. Each match must parse
// as a model, or the whole file fails; a file without a match succeeds and adds nothing.
Status zsi_models(const Profile& profile, ByteView data, std::vector<CmbTexture>& out) {
  if (data.size() < 4) return fail(invalid(kOutOfBounds));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string magic;
  for (int i = 0; i < 4; ++i) {
    magic.push_back(kHex[data[i] >> 4]);
    magic.push_back(kHex[data[i] & 0xF]);
  }
  if (magic != profile.zsi_magic) return fail(invalid("unsupported ZSI header"));
  static constexpr std::uint8_t kCmb[4] = {'c', 'm', 'b', ' '};
  std::size_t p = 0;
  while (data.size() - p >= 4) {
    const auto found = std::search(data.begin() + static_cast<std::ptrdiff_t>(p), data.end(), kCmb, kCmb + 4);
    if (found == data.end()) break;
    p = static_cast<std::size_t>(found - data.begin());
    const std::uint32_t model_size = KELVO_TRY(u32_at(data, std::uint64_t{p} + 4));
    KELVO_TRY(profile.cmb_textures(data.subspan(p), out));
    // Steps over a whole model, so the same four bytes inside its data are not taken for another
    // one. A size below 5 moves just past the match, which keeps the scan advancing, and a model
    // reaching the end of the data finishes it. This also keeps p within the data, so the
    // subtraction in the loop condition cannot wrap.
    if (model_size < 5) {
      p += 4;
    } else if (model_size >= data.size() - p) {
      break;
    } else {
      p += model_size;
    }
  }
  return {};
}

Status gar_members(const Profile& profile, ByteView data, std::vector<CmbTexture>& out) {
  if (data.size() < 4) return fail(invalid(kOutOfBounds));
  if (le32(data.data()) != kGarMagic) return fail(invalid("unsupported GAR header"));
  if (data.size() < 8) return fail(invalid(kOutOfBounds));
  // The header's size word must equal the data's size exactly, so truncated or padded archives are
  // refused.
  if (le32(data.data() + 4) != data.size()) return fail(invalid("unsupported GAR header"));
  const std::uint16_t members = KELVO_TRY(u16_at(data, 10));
  const std::uint32_t info = KELVO_TRY(u32_at(data, 16));
  const std::uint32_t offsets = KELVO_TRY(u32_at(data, 20));
  // Both tables are checked in full here, which lets the loops index them directly: 12 bytes per
  // member for size and name offset, 4 bytes for the data offset.
  const ByteView info_table = KELVO_TRY(bytes(data, info, std::uint64_t{members} * 12));
  const ByteView offset_table = KELVO_TRY(bytes(data, offsets, std::uint64_t{members} * 4));
  std::vector<std::uint64_t> name_offsets(members);
  for (std::size_t k = 0; k < members; ++k) name_offsets[k] = le32(info_table.data() + k * 12 + 8);
  const name_table::NameTable names(data, name_offsets);
  // Names seen so far by (length, hash); a match is confirmed byte by byte.
  std::map<std::pair<std::size_t, std::uint64_t>, std::vector<std::uint32_t>> seen;
  for (std::size_t k = 0; k < members; ++k) {
    const std::uint32_t member_size = le32(info_table.data() + k * 12);
    const std::uint32_t name_offset = static_cast<std::uint32_t>(name_offsets[k]);
    const std::uint32_t member_offset = le32(offset_table.data() + k * 4);
    // Must come before the lookup and the subspan below, which both rely on the offset lying
    // within the data.
    if (name_offset > data.size()) return fail(invalid("invalid GAR name offset"));
    const name_table::Name& n = names.at(name_offset);
    if (!n.terminated) return fail(invalid("unterminated GAR name"));
    if (!n.ascii) return fail(invalid("non-ASCII model name"));
    const ByteView member = KELVO_TRY(bytes(data, member_offset, member_size));
    const ByteView member_name = data.subspan(name_offset, n.length);
    // The length is part of the key, so earlier names in this list are as long as the current one
    // and the comparison stays inside their bytes.
    auto& same_hash = seen[{n.length, n.hash}];
    for (std::uint32_t earlier : same_hash) {
      if (std::equal(member_name.begin(), member_name.end(), data.begin() + earlier)) {
        return fail(invalid("duplicate GAR member"));
      }
    }
    same_hash.push_back(name_offset);
    const std::string_view text(reinterpret_cast<const char*>(member_name.data()), member_name.size());
    // Other members have passed the same name, extent and duplicate checks by now, but their
    // contents are not read.
    if (text.ends_with(".cmb")) KELVO_TRY(profile.cmb_textures(member, out));
  }
  return {};
}

}  // namespace

// Suffixes are matched with case. A ".gar.lzs" file goes to the same reader as ".gar", which
// expects the GAR magic first, so the data must already be unpacked. An empty list is a valid
// result; a failure returns no textures at all.
Result<std::vector<CmbTexture>> Profile::textures(std::string_view file_name, ByteView data) const {
  std::vector<CmbTexture> out;
  if (file_name.ends_with(".zsi")) {
    KELVO_TRY(zsi_models(*this, data, out));
  } else if (file_name.ends_with(".gar") || file_name.ends_with(".gar.lzs")) {
    KELVO_TRY(gar_members(*this, data, out));
  } else {
    return fail(invalid("unsupported model container"));
  }
  return out;
}

}  // namespace kelvo_assets::model_catalog
