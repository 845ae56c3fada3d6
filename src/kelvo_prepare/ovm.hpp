#pragma once
// The OVM module container ("OSTRELM1"): a small metadata document saying what the private
// game module is and what it needs, the native module image, and optionally the title AOT
// image, each with its size and SHA-256, in one file that the game runtime reads.
//
// Layout (little-endian): a 64-byte header, one 64-byte table entry per section, then the
// payloads, each starting at a multiple of 16 with zeros between them; the file ends with the
// last payload.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_prepare/wide_int.hpp"

namespace kelvo_prepare::ovm {

inline constexpr std::string_view kMagic = "OSTRELM1";
inline constexpr std::string_view kMetadataFormat = "ostrelin_module_metadata_v1";
inline constexpr std::uint32_t kRuntimeAbi = 1;

// Service ids: four-character codes read as little-endian u32.
inline constexpr std::uint32_t kServicePica = 0x41434950;  // "PICA"
inline constexpr std::uint32_t kServiceAudio = 0x49445541;  // "AUDI"
inline constexpr std::uint32_t kServiceFiles = 0x53595346;  // "FSYS"
inline constexpr std::uint32_t kServiceHid = 0x33444948;    // "HID3"

struct PhysicalMemoryRegion {
  Int128 physical_base = 0;
  Int128 guest_base = 0;
  Int128 bytes = 0;
  friend auto operator<=>(const PhysicalMemoryRegion&, const PhysicalMemoryRegion&) = default;
};

// What a container is built from. Integers are wide so that out-of-range values are refused.
struct ModuleSpec {
  std::filesystem::path native_image;
  std::string recipe;
  std::string target_triple;
  std::string source_identity;      // SHA-256 hex, either case
  std::string translator_identity;  // SHA-256 hex, either case
  std::vector<Int128> required_services;
  std::vector<PhysicalMemoryRegion> physical_memory_regions;
  std::optional<std::filesystem::path> title_aot_image;
  Int128 runtime_abi = kRuntimeAbi;
  // The version of the tool that packages the module, as the metadata records it; empty for
  // this tool's own (content::kToolVersion).
  std::string tool_version;
};

struct ImageFile {
  std::filesystem::path path;  // resolved
  std::uint64_t size = 0;
  kelvo_base::hashing::Digest sha256{};
};

// A file whose bytes are copied in when the container is written; the label names it in
// messages ("native module image", "title AOT image").
struct FilePayload {
  std::filesystem::path path;
  std::string label;
};
using Payload = std::variant<std::string, FilePayload>;

struct Section {
  Payload payload;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  kelvo_base::hashing::Digest sha256{};
  std::uint32_t kind = 0;
  std::uint32_t flags = 0;
};

// Passes every byte to the destination and hashes and counts exactly what it accepted.
class HashingWriter final : public kelvo_base::hashing::ByteWriter {
 public:
  explicit HashingWriter(kelvo_base::hashing::ByteWriter& destination) : destination_(destination) {}
  kelvo_base::os::OsResult<void> write_all(const void* data, std::size_t size) override;
  std::uint64_t written() const { return written_; }
  kelvo_base::hashing::Digest finish() { return hash_.finish(); }

 private:
  kelvo_base::hashing::ByteWriter& destination_;
  kelvo_base::hashing::Sha256 hash_;
  std::uint64_t written_ = 0;
};

// Accepts and forgets everything: writing a container to it gives the digest the file would
// have.
class DiscardWriter final : public kelvo_base::hashing::ByteWriter {
 public:
  kelvo_base::os::OsResult<void> write_all(const void*, std::size_t) override { return {}; }
};

class Ovm {
 public:
  // Checks what the container is built from, hashes the images and lays the container out;
  // writes nothing.
  static kelvo_base::Result<Ovm> build(const ModuleSpec& spec, const kelvo_base::CancelToken& cancel);

  // The header and the section table.
  std::string header_and_table() const;
  // Writes the container and gives the SHA-256 of everything written. The image files are read
  // again and must still be exactly what build measured.
  kelvo_base::Result<kelvo_base::hashing::Digest> write_to(kelvo_base::hashing::ByteWriter& destination,
                                                           const kelvo_base::CancelToken& cancel) const;

  const std::vector<Section>& sections() const { return sections_; }
  const kelvo_base::JsonObject& metadata() const { return metadata_; }
  std::uint64_t file_size() const { return file_size_; }
  std::uint32_t runtime_abi() const { return runtime_abi_; }
  std::uint16_t header_flags() const { return header_flags_; }

 private:
  std::vector<Section> sections_;
  kelvo_base::JsonObject metadata_;
  std::uint64_t file_size_ = 0;
  std::uint32_t runtime_abi_ = kRuntimeAbi;
  std::uint16_t header_flags_ = 0;
};

// At most 64 regions inside the 32-bit address space, none overlapping another in either
// space, sorted by physical base, guest base, size.
kelvo_base::Result<std::vector<PhysicalMemoryRegion>> normalize_physical_memory_regions(
    std::span<const PhysicalMemoryRegion> regions);

// An existing, non-empty regular file, hashed.
kelvo_base::Result<ImageFile> image(const std::filesystem::path& path, std::string_view missing_message,
                                    std::string_view empty_message, const kelvo_base::CancelToken& cancel);

// A SHA-256 in hex of either case, lowercased; "<label> must be a lowercase or uppercase
// SHA-256" otherwise.
kelvo_base::Result<std::string> identity(std::string_view text, std::string_view label);

}  // namespace kelvo_prepare::ovm
