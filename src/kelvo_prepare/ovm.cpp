/*
 * Describes an OVM container from a module specification and streams it out as a header, a section
 * table and aligned sections. Ovm::build checks the specification, hashes the images and fixes
 * every offset, keeping the metadata bytes in memory but only the path, size and digest of each
 * image. Ovm::write_to reads the images again through HashingWriter, and fails when one no longer
 * matches what the build saw. The layout depends on nothing but that description, so repeated
 * writes of one Ovm give the same bytes and the same digest, on which the cache check relies.
 */
#include "kelvo_prepare/ovm.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/unicode_case.hpp"
#include "kelvo_prepare/content.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_prepare::ovm {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace hashing = kelvo_base::hashing;
using kelvo_base::ErrorKind;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::fail;

namespace {

constexpr std::uint16_t kFormatVersion = 1;
constexpr std::uint16_t kHeaderSize = 64;
constexpr std::uint16_t kEntrySize = 64;
constexpr std::uint64_t kAlignment = 16;
constexpr std::size_t kMaxRegions = 64;
// Limits are held in 128 bits so that negative input and the sum of a base and a size can be
// compared without wrapping around.
constexpr Int128 kU32Max = 0xFFFFFFFF;
constexpr Int128 kAddressSpace = Int128(1) << 32;
constexpr std::uint16_t kHeaderHasTitleAot = 1;
constexpr std::uint32_t kSectionPresent = 1;
constexpr std::uint32_t kSectionImage = 2;
constexpr std::string_view kNativeLabel = "native module image";
constexpr std::string_view kAotLabel = "title AOT image";

constexpr std::array<std::string_view, 7> kTargetTriples{
    "x86_64-w64-windows-gnu",   "x86_64-pc-windows-msvc",    "aarch64-pc-windows-msvc", "x86_64-unknown-linux-gnu",
    "aarch64-unknown-linux-gnu", "x86_64-apple-darwin", "aarch64-apple-darwin",
};

// Stores the lowest byte first whatever the host's own order: 0x1234 becomes 34 12. The string
// must already reach past the last byte written, as these helpers do not grow it.
void put_u16(std::string& b, std::size_t at, std::uint16_t v) {
  for (int i = 0; i < 2; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void put_u32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void put_u64(std::string& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

std::string hex_of(const hashing::Digest& d) { return hashing::hex(d); }

// Unicode White_Space, the set a trim removes from both ends.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// next_code_point moves the index on, so the loop has no step of its own. Empty text never enters
// the loop and counts as blank.
bool blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!is_white_space(kelvo_base::legacy_json::next_code_point(text, i))) return false;
  }
  return true;
}

KelvoError write_error(os::OsError e) { return KelvoError::io("Cannot write the OVM module", std::move(e)); }

// Works in pieces of at most 4096 bytes: a count of 5000 goes out as 4096 and then 904, and zero
// writes nothing.
Result<void> write_zeros(HashingWriter& out, std::uint64_t count) {
  static const std::array<char, 4096> zeros{};
  while (count > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, zeros.size()));
    if (auto w = out.write_all(zeros.data(), n); !w) return fail(write_error(std::move(w).error()));
    count -= n;
  }
  return {};
}

}  // namespace

// The digest and the count move on only after the destination has taken the bytes. Ovm::write_to
// works out its padding from that count, so everything in the container has to pass through here.
os::OsResult<void> HashingWriter::write_all(const void* data, std::size_t size) {
  auto w = destination_.write_all(data, size);
  if (!w) return w;
  hash_.update(data, size);
  written_ += size;
  return {};
}

// Lowercases before testing, so both letter cases are accepted and one form comes out. That
// matters because the result is stored in the metadata, where two spellings would otherwise give
// two containers.
Result<std::string> identity(std::string_view text, std::string_view label) {
  std::string lower = kelvo_base::unicode::lowercase(text);
  const bool hex = lower.size() == 64 && std::all_of(lower.begin(), lower.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!hex) return fail(KelvoError::invalid(std::string(label) + " must be a lowercase or uppercase SHA-256"));
  return lower;
}

// The result is sorted, so the order in which regions are given does not alter the metadata or the
// key made from it. An empty list is accepted here; whether regions are needed is for the build to
// decide.
Result<std::vector<PhysicalMemoryRegion>> normalize_physical_memory_regions(std::span<const PhysicalMemoryRegion> regions) {
  if (regions.size() > kMaxRegions) return fail(KelvoError::invalid("too many physical memory regions"));
  for (const PhysicalMemoryRegion& r : regions) {
    // The end may equal 2^32 but not pass it: base 0xFFFFF000 with 0x1000 bytes ends exactly there
    // and is accepted, with 0x1001 bytes it is refused. These bounds also make the later casts to
    // unsigned 64-bit lossless.
    const bool inside = r.physical_base >= 0 && r.physical_base <= kU32Max && r.guest_base >= 0 &&
                        r.guest_base <= kU32Max && r.bytes >= 1 && r.bytes <= kU32Max &&
                        r.physical_base + r.bytes <= kAddressSpace && r.guest_base + r.bytes <= kAddressSpace;
    if (!inside) return fail(KelvoError::invalid("physical memory region is outside the 32-bit address space"));
  }
  // Ranges are half-open, so neighbours may touch: 0x1000 with size 0x1000 ends at 0x2000, and a
  // region starting at 0x2000 does not overlap it. Physical and guest ranges are each compared
  // with their own kind.
  auto overlap = [](Int128 a, Int128 b, Int128 size_a, Int128 size_b) { return a < b + size_b && b < a + size_a; };
  for (std::size_t i = 0; i < regions.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const auto& a = regions[i];
      const auto& b = regions[j];
      if (overlap(a.physical_base, b.physical_base, a.bytes, b.bytes) ||
          overlap(a.guest_base, b.guest_base, a.bytes, b.bytes)) {
        return fail(KelvoError::invalid("physical memory regions overlap"));
      }
    }
  }
  std::vector<PhysicalMemoryRegion> sorted(regions.begin(), regions.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

// A path that cannot be queried and one that leads to something other than a regular file get the
// same message. The size is taken from the hashing pass, not from the status, so that size and
// digest describe the same read.
Result<ImageFile> image(const fs::path& path, std::string_view missing_message, std::string_view empty_message,
                        const kelvo_base::CancelToken& cancel) {
  const fs::path resolved = KELVO_TRY(paths::resolve(paths::expanduser(path)));
  auto s = os::status_follow(resolved);
  if (!s || s->type != os::FileType::Regular) {
    return fail(KelvoError::invalid(std::string(missing_message) + ": " + KELVO_TRY(paths::path_string(resolved))));
  }
  const auto id = KELVO_TRY(hashing::sha256_file(resolved, cancel));
  if (id.size == 0) return fail(KelvoError::invalid(std::string(empty_message)));
  return ImageFile{resolved, id.size, id.digest};
}

// The checks that need no file contents come first, so that a bad specification is refused before
// possibly large images are hashed. Nothing is written here.
Result<Ovm> Ovm::build(const ModuleSpec& spec, const kelvo_base::CancelToken& cancel) {
  const fs::path native = KELVO_TRY(paths::resolve(paths::expanduser(spec.native_image)));
  if (auto s = os::status_follow(native); !s || s->type != os::FileType::Regular) {
    return fail(KelvoError::invalid("native module image does not exist: " + KELVO_TRY(paths::path_string(native))));
  }
  if (blank(spec.recipe) || blank(spec.target_triple)) {
    return fail(KelvoError::invalid("recipe and target triple must not be empty"));
  }
  if (std::find(kTargetTriples.begin(), kTargetTriples.end(), spec.target_triple) == kTargetTriples.end()) {
    return fail(KelvoError::invalid("unsupported target triple: " + spec.target_triple));
  }
  const std::string source = KELVO_TRY(identity(spec.source_identity, "source identity"));
  const std::string translator = KELVO_TRY(identity(spec.translator_identity, "translator identity"));
  if (spec.runtime_abi != kRuntimeAbi) {
    return fail(KelvoError::invalid("unsupported runtime ABI: " + to_decimal(spec.runtime_abi)));
  }
  std::vector<Int128> services = spec.required_services;
  std::sort(services.begin(), services.end());
  services.erase(std::unique(services.begin(), services.end()), services.end());
  // Removing duplicates shortens the list exactly when there were some: {5, 7, 7} becomes {5, 7},
  // and 2 differs from 3. Sorting also makes the metadata independent of the order asked for.
  if (services.size() != spec.required_services.size() ||
      std::any_of(services.begin(), services.end(), [](Int128 id) { return id < 1 || id > kU32Max; })) {
    return fail(KelvoError::invalid("required service IDs must be unique nonzero uint32 values"));
  }
  const std::vector<PhysicalMemoryRegion> regions = KELVO_TRY(normalize_physical_memory_regions(spec.physical_memory_regions));
  if (std::find(services.begin(), services.end(), Int128(kServicePica)) != services.end() && regions.empty()) {
    return fail(KelvoError::invalid("PICA service requires at least one physical memory region"));
  }
  const ImageFile native_image = KELVO_TRY(image(native, "native module image does not exist", "native module image is empty", cancel));
  std::optional<ImageFile> aot_image;
  if (spec.title_aot_image) {
    aot_image = KELVO_TRY(image(*spec.title_aot_image, "title AOT image does not exist", "title AOT image is empty", cancel));
  }

  JsonArray service_records;
  for (Int128 id : services) {
    service_records.push_back(JsonObject{{"id", static_cast<std::uint64_t>(id)}, {"schema_version", 1}});
  }
  JsonArray region_records;
  for (const PhysicalMemoryRegion& r : regions) {
    region_records.push_back(JsonObject{{"bytes", static_cast<std::uint64_t>(r.bytes)},
                                        {"guest_base", static_cast<std::uint64_t>(r.guest_base)},
                                        {"physical_base", static_cast<std::uint64_t>(r.physical_base)}});
  }
  Ovm ovm;
  // Each value here ends up in the metadata digest and so in the module's cache key: adding,
  // dropping or changing one gives the same images a new container name.
  ovm.metadata_ = JsonObject{
      {"format", kMetadataFormat},
      {"kelvo_tool_version", spec.tool_version.empty() ? std::string(content::kToolVersion) : spec.tool_version},
      {"native_image", JsonObject{{"bytes", native_image.size}, {"sha256", hex_of(native_image.sha256)}}},
      {"physical_memory_regions", std::move(region_records)},
      {"private_local_artifact", true},
      {"query_symbol", "OstrelinQueryModuleV1"},
      {"recipe", spec.recipe},
      {"redistributable", false},
      {"required_services", std::move(service_records)},
      {"runtime_abi", kRuntimeAbi},
      {"source_identity_sha256", source},
      {"target_triple", spec.target_triple},
  };
  if (aot_image) {
    ovm.metadata_.insert_or_assign("title_aot_image", JsonObject{{"abi", 1},
                                                                 {"bytes", aot_image->size},
                                                                 {"sha256", hex_of(aot_image->sha256)}});
  }
  // Inserted after the optional title image, which keeps the members going in by order of name
  // whether or not there is one.
  ovm.metadata_.insert_or_assign("translator_identity_sha256", translator);

  // The metadata must be complete by now, since its length decides where the images start. It
  // records no offsets itself, so the layout below cannot change it.
  std::string metadata_bytes = kelvo_base::legacy_json::compact_line_bytes(ovm.metadata_);
  Section meta;
  meta.size = metadata_bytes.size();
  meta.sha256 = hashing::sha256_bytes(metadata_bytes);
  meta.kind = 1;
  meta.flags = kSectionPresent;
  meta.payload = std::move(metadata_bytes);
  // The metadata has to stay the first section: package_private_module takes the front section's
  // digest as the metadata digest.
  ovm.sections_.push_back(std::move(meta));
  auto image_section = [](const ImageFile& f, std::uint32_t kind, std::string_view label) {
    // The offset of 0 is filled in by the layout loop below. The label is kept for the error that
    // write_to gives when the file has changed.
    return Section{FilePayload{f.path, std::string(label)}, 0, f.size, f.sha256, kind, kSectionPresent | kSectionImage};
  };
  ovm.sections_.push_back(image_section(native_image, 2, kNativeLabel));
  if (aot_image) ovm.sections_.push_back(image_section(*aot_image, 3, kAotLabel));

  std::uint64_t cursor = kHeaderSize + std::uint64_t{kEntrySize} * ovm.sections_.size();
  for (Section& s : ovm.sections_) {
    // Rounds up to the next multiple of 16. With two sections the table ends at 64 + 2 * 64 = 192,
    // so the metadata starts there; if it has 501 bytes, the cursor is 693 and the next section
    // starts at 704. The last section is not padded, so the file ends with its last byte.
    s.offset = (cursor + kAlignment - 1) / kAlignment * kAlignment;
    cursor = s.offset + s.size;
  }
  ovm.file_size_ = cursor;
  ovm.header_flags_ = aot_image ? kHeaderHasTitleAot : 0;
  ovm.runtime_abi_ = kRuntimeAbi;
  return ovm;
}

// The buffer starts as zeros and fields are put at fixed positions, so bytes 40 to 63 of the
// header and the last 8 of each entry stay zero.
std::string Ovm::header_and_table() const {
  std::string out(kHeaderSize + std::size_t{kEntrySize} * sections_.size(), '\0');
  std::memcpy(out.data(), kMagic.data(), kMagic.size());
  put_u16(out, 8, kFormatVersion);
  put_u16(out, 10, header_flags_);
  put_u16(out, 12, kHeaderSize);
  put_u16(out, 14, kEntrySize);
  put_u32(out, 16, runtime_abi_);
  put_u32(out, 20, static_cast<std::uint32_t>(sections_.size()));
  put_u64(out, 24, file_size_);
  // The place where the section table begins, directly behind the header.
  put_u64(out, 32, kHeaderSize);
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    const Section& s = sections_[i];
    const std::size_t at = kHeaderSize + kEntrySize * i;
    put_u32(out, at, s.kind);
    put_u32(out, at + 4, s.flags);
    put_u64(out, at + 8, s.offset);
    put_u64(out, at + 16, s.size);
    std::memcpy(out.data() + at + 24, s.sha256.data(), s.sha256.size());
  }
  return out;
}

// On failure part of the container may already be in the destination, so the caller must throw
// that output away; write_module does so by not putting its temporary file in place.
Result<hashing::Digest> Ovm::write_to(hashing::ByteWriter& destination, const kelvo_base::CancelToken& cancel) const {
  HashingWriter out(destination);
  const std::string head = header_and_table();
  if (auto w = out.write_all(head.data(), head.size()); !w) return fail(write_error(std::move(w).error()));
  for (const Section& s : sections_) {
    // Fills the gap up to the aligned start, 11 zeros in the case of 693 and 704. The subtraction
    // cannot go below zero as long as each section put out exactly its recorded size, which the
    // check after the copy ensures for images.
    KELVO_TRY(write_zeros(out, s.offset - out.written()));
    if (const auto* bytes = std::get_if<std::string>(&s.payload)) {
      if (auto w = out.write_all(bytes->data(), bytes->size()); !w) return fail(write_error(std::move(w).error()));
      continue;
    }
    const FilePayload& file = std::get<FilePayload>(s.payload);
    auto in = os::File::open_read(file.path);
    if (!in) return fail(KelvoError::io("Cannot read " + os::path_to_utf8(file.path), std::move(in).error()));
    hashing::FileReader reader(*in);
    const auto copied = KELVO_TRY(hashing::copy_hashing(reader, &out, s.size, cancel));
    // The copy has its own digest, apart from the one over the whole container, and both size and
    // digest must be those the build took. Otherwise the table, already written, would describe
    // other bytes than those that follow it.
    if (copied.size != s.size || copied.digest != s.sha256) {
      return fail(KelvoError::make(ErrorKind::ArtifactIntegrity, file.label + " changed while the OVM module was written"));
    }
  }
  // Covers header, table, padding and sections alike, so it equals the SHA-256 of the finished
  // file.
  return out.finish();
}

}  // namespace kelvo_prepare::ovm
