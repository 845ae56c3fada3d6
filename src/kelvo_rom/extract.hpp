#pragma once
// Extraction of a title's three inputs ("exheader.bin", "code.bin" decompressed, "romfs.bin")
// from a decrypted game image into a new folder, each file hashed while it is written.
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_rom/source.hpp"
#include "kelvo_rom/types.hpp"

namespace kelvo_rom::layout {
struct TitleLayout;
}

namespace kelvo_rom::extract {

// A folder that the running operation created and owns until it succeeds: discarding the
// guard without keep() deletes the folder with everything in it (a failure to delete is
// ignored). Parent folders made on the way are never deleted.
class CreatedDirectory {
 public:
  // Creates missing parents, then the folder itself, which must not exist yet.
  static kelvo_base::Result<CreatedDirectory> create(const std::filesystem::path& p);

  CreatedDirectory(CreatedDirectory&& other) noexcept;
  CreatedDirectory& operator=(CreatedDirectory&& other) noexcept;
  CreatedDirectory(const CreatedDirectory&) = delete;
  CreatedDirectory& operator=(const CreatedDirectory&) = delete;
  ~CreatedDirectory();

  const std::filesystem::path& path() const { return path_; }
  // Leaves the folder in place for the caller, who owns it from then on.
  std::filesystem::path keep() &&;

 private:
  explicit CreatedDirectory(std::filesystem::path p) : path_(std::move(p)) {}
  void discard();
  std::filesystem::path path_;
  bool kept_ = false;
};

// The ExHeader and the plain code of a title.
struct TitleExecutable {
  std::vector<std::uint8_t> exheader;  // 2048 bytes
  std::vector<std::uint8_t> code;      // decompressed when the layout says so
};

// True when the file name's extension is ".3ds" or ".cci", in any letter case.
bool is_supported_rom_path(const std::filesystem::path& p);

// The output folder after "~" expansion and resolution; it must not exist, and is created.
kelvo_base::Result<CreatedDirectory> checked_output_directory(const std::filesystem::path& p);

// Creates or truncates the file, writes the bytes and flushes them to the disk.
kelvo_base::Result<ExtractedFile> write_bytes(const std::filesystem::path& p, std::span<const std::uint8_t> bytes);

// Copies `size` bytes from `offset` into a new file, hashing them on the way (4 MiB chunks,
// cancellation checked before each). A source that ends early fails.
kelvo_base::Result<ExtractedFile> copy_region(RomSource& file, std::uint64_t offset, std::uint64_t size,
                                              const std::filesystem::path& destination,
                                              const kelvo_base::CancelToken& cancel, const Progress& progress = {});
kelvo_base::Result<ExtractedFile> copy_region(os::File& file, std::uint64_t offset, std::uint64_t size,
                                              const std::filesystem::path& destination,
                                              const kelvo_base::CancelToken& cancel);

kelvo_base::Result<TitleExecutable> read_title_executable(RomSource& file, const layout::TitleLayout& layout,
                                                          const kelvo_base::CancelToken& cancel);
kelvo_base::Result<TitleExecutable> read_title_executable(os::File& file, const layout::TitleLayout& layout,
                                                          const kelvo_base::CancelToken& cancel);

// From a ROM path: refuses a link as the path given, a missing or non-regular file, and (when
// asked) other extensions; then creates the output folder, which is removed again on failure.
kelvo_base::Result<ExtractedTitleInputs> extract_decrypted_rom(const std::filesystem::path& rom,
                                                               const std::filesystem::path& output,
                                                               bool require_rom_extension,
                                                               const kelvo_base::CancelToken& cancel,
                                                               const Progress& progress = {});

// From a file the caller opened and measured; the file stays the caller's.
kelvo_base::Result<ExtractedTitleInputs> extract_decrypted_rom_from(os::File& file, std::uint64_t file_size,
                                                                    const std::filesystem::path& output,
                                                                    const kelvo_base::CancelToken& cancel,
                                                                    const Progress& progress = {});
kelvo_base::Result<ExtractedTitleInputs> extract_decrypted_rom_from(RomSource& file, std::uint64_t file_size,
                                                                    const std::filesystem::path& output,
                                                                    const kelvo_base::CancelToken& cancel,
                                                                    const Progress& progress = {});

}  // namespace kelvo_rom::extract
