/*
 * Takes the ExHeader, code and RomFS out of a game image and writes them as three files into a new
 * folder, with a digest for each. One entry point checks a path and opens it; the others take a
 * source that is already open; all of them end in extract_into(). The CreatedDirectory guard owns
 * the folder meanwhile: an early return removes it with its contents, and only keep(), called
 * after the last step, lets it stay. The os::File overloads wrap the file in a FileSource and
 * forward.
 */
#include "kelvo_rom/extract.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/kill_point.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_rom/blz.hpp"
#include "kelvo_rom/layout.hpp"
#include "kelvo_rom/paths.hpp"

namespace kelvo_rom::extract {
namespace {

namespace fs = std::filesystem;
using kelvo_base::ErrorKind;
using kelvo_base::fail;
using kelvo_base::KelvoError;
using kelvo_base::Result;

std::string text(const fs::path& p) { return os::path_to_utf8(p); }

// An empty callback is allowed and reports nothing.
void report(const Progress& progress, std::string_view message) {
  if (progress) progress("extract", message);
}

// The folder must exist and belong to the caller. A failure leaves the files written so far in it,
// for the caller's guard to remove.
Result<ExtractedTitleInputs> extract_into(RomSource& file, std::uint64_t file_size, const fs::path& folder,
                                          const kelvo_base::CancelToken& cancel, const Progress& progress) {
  report(progress, "Reading the game image...");
  // Every offset and size used below comes from this layout, so it has to be found first.
  const layout::TitleLayout layout = KELVO_TRY(layout::find_title_layout(file, file_size, cancel));
  if (layout.code_compressed) report(progress, "Decompressing the code...");
  TitleExecutable executable = KELVO_TRY(read_title_executable(file, layout, cancel));
  ExtractedTitleInputs inputs;
  inputs.exheader = KELVO_TRY(write_bytes(folder / "exheader.bin", executable.exheader));
  inputs.code = KELVO_TRY(write_bytes(folder / "code.bin", executable.code));
  executable = {};  // up to 512 MiB that the RomFS copy does not need
  inputs.romfs =
      KELVO_TRY(copy_region(file, layout.romfs_offset, layout.romfs_size, folder / "romfs.bin", cancel, progress));
  inputs.program_id = layout.program_id;
  inputs.partition_index = layout.partition_index;
  inputs.container = layout.bare_ncch ? ContainerKind::BareNcch : ContainerKind::CardImage;
  return inputs;
}

}  // namespace

// Missing parents are created too, but the guard owns only the last folder: removing it later
// leaves the parents in place.
Result<CreatedDirectory> CreatedDirectory::create(const fs::path& p) {
  const fs::path parent = p.parent_path();
  // A bare name such as "out" has no parent, and then there is nothing to create above it.
  if (!parent.empty()) {
    if (auto made = os::create_directories(parent); !made) {
      return fail(KelvoError::io("Cannot create " + text(parent), std::move(made).error()));
    }
  }
  if (auto made = os::create_directory_new(p); !made) {
    return fail(KelvoError::io("Cannot create " + text(p), std::move(made).error()));
  }
  return CreatedDirectory(p);
}

// A moved-from path may still hold its text, so it is cleared by hand. Otherwise both guards would
// name the same folder, and the first to be destroyed would delete it under the other.
CreatedDirectory::CreatedDirectory(CreatedDirectory&& other) noexcept
    : path_(std::move(other.path_)), kept_(other.kept_) {
  other.path_.clear();
}

CreatedDirectory& CreatedDirectory::operator=(CreatedDirectory&& other) noexcept {
  // Without this test, a move onto itself would delete the very folder the guard holds.
  if (this != &other) {
    // The folder held until now is given up, and deleted unless kept, before the other one is
    // taken over.
    discard();
    path_ = std::move(other.path_);
    kept_ = other.kept_;
    other.path_.clear();
  }
  return *this;
}

CreatedDirectory::~CreatedDirectory() { discard(); }

// An empty path means that nothing is owned, so a second call does nothing. A failed removal is
// ignored, since the destructor that calls this cannot report it.
void CreatedDirectory::discard() {
  if (!path_.empty() && !kept_) (void)os::remove_tree(path_);
  path_.clear();
}

// Callable only on an rvalue, which shows at the call that the guard is used up. Afterwards its
// path is empty and discard() leaves the folder alone.
fs::path CreatedDirectory::keep() && {
  kept_ = true;
  fs::path out = std::move(path_);
  path_.clear();
  return out;
}

// Judges the last name alone and never opens the file. "Game.3DS" passes; ".3ds", "game." and
// "game.3ds.zip" do not.
bool is_supported_rom_path(const fs::path& p) {
  const std::string name = os::path_to_utf8(p.filename());
  const auto dot = name.rfind('.');
  if (name.empty() || dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return false;
  std::string extension = name.substr(dot);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // the bytes of non-ASCII UTF-8 text can be as plain char.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".3ds" || extension == ".cci";
}

Result<CreatedDirectory> checked_output_directory(const fs::path& p) {
  const fs::path target = paths::resolve(paths::expand_user(p));
  // Whatever already stands there is refused, even an empty folder, because the guard would delete
  // it if the extraction failed.
  if (os::status_follow(target)) {
    return fail(KelvoError::invalid("ROM extraction directory already exists: " + text(target)));
  }
  return CreatedDirectory::create(target);
}

// For data held in memory. The digest is taken from those same bytes; the file is not read back.
Result<ExtractedFile> write_bytes(const fs::path& p, std::span<const std::uint8_t> bytes) {
  auto file = os::File::create_truncate(p);
  if (!file) return fail(KelvoError::io("Cannot write " + text(p), std::move(file).error()));
  if (auto w = file->write_all(bytes.data(), bytes.size()); !w) {
    return fail(KelvoError::io("Cannot write " + text(p), std::move(w).error()));
  }
  // The folder is published by a rename later; its files must be on the disk by then.
  if (auto f = file->flush(); !f) return fail(KelvoError::io("Cannot write " + text(p), std::move(f).error()));
  file->close();
  return ExtractedFile{p, bytes.size(), kelvo_base::hashing::sha256_bytes(bytes)};
}

Result<ExtractedFile> copy_region(RomSource& file, std::uint64_t offset, std::uint64_t size,
                                  const fs::path& destination, const kelvo_base::CancelToken& cancel,
                                  const Progress& progress) {
  // Positioned reads need no seek; an offset no file can have is what a failed seek reports.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(KelvoError::io("Cannot read the ROM",
                               os::OsError::custom(os::IoClass::InvalidData, "invalid seek position")));
  }
  auto out = os::File::create_new(destination);
  if (!out) return fail(KelvoError::io("Cannot create " + text(destination), std::move(out).error()));
  RegionReader reader(file, offset);
  // The reader is given the address of `progress`, which must therefore outlive it.
  reader.report_to(&progress, "extract", "Copying " + text(destination.filename()), size);
  kelvo_base::hashing::FileWriter writer(*out);
  // Copies and hashes in a single pass, so the digest describes the bytes handed to the writer.
  const auto copied = KELVO_TRY(kelvo_base::hashing::copy_hashing(reader, &writer, size, cancel));
  // The layout may promise more than the image holds: with 0x800 bytes left of a 0x1000 region,
  // the copy comes out short. Its digest must not pass for that of the whole region.
  if (copied.size < size) return fail(KelvoError::invalid("the ROM ended while extracting RomFS"));
  if (auto f = out->flush(); !f) {
    return fail(KelvoError::io("Cannot write " + text(destination), std::move(f).error()));
  }
  out->close();
  // Reached only after flush and close, when the copy is complete.
  kelvo_base::kill_point::reach("extract.copied");
  return ExtractedFile{destination, copied.size, copied.digest};
}

// Wraps the file for the length of the call and passes no progress callback.
Result<ExtractedFile> copy_region(os::File& file, std::uint64_t offset, std::uint64_t size,
                                  const fs::path& destination, const kelvo_base::CancelToken& cancel) {
  FileSource source(file);
  return copy_region(source, offset, size, destination, cancel);
}

// Both parts are returned in memory and nothing is written. For compressed code, the stored and
// the plain form exist side by side until the return.
Result<TitleExecutable> read_title_executable(RomSource& file, const layout::TitleLayout& layout,
                                              const kelvo_base::CancelToken& cancel) {
  TitleExecutable out;
  auto exheader = layout::read_at(file, layout.exheader_offset, kExheaderSize, "ExHeader", cancel);
  // The error of read_at() carries the KelvoError as a member, and only that is passed on.
  if (!exheader) return fail(std::move(exheader).error().error);
  out.exheader = std::move(*exheader);
  // The section size comes from the image. Plain code may be at most 512 MiB, and compressed
  // code is never longer than what it decompresses to, so nothing longer is read into memory.
  if (layout.code_size > kMaxCodeSize) {
    return fail(KelvoError::invalid(layout.code_compressed ? "compressed ExeFS .code declares an invalid output size"
                                                           : "ExeFS .code is larger than 512 MiB"));
  }
  auto code = layout::read_at(file, layout.code_offset, layout.code_size, "ExeFS .code", cancel);
  if (!code) return fail(std::move(code).error().error);
  if (layout.code_compressed) {
    out.code = KELVO_TRY(blz::decompress_exefs_code(*code, cancel));
  } else {
    out.code = std::move(*code);
  }
  // The decoder polls the token only once in 4096 flag bytes and plain code skips it altogether,
  // so a late cancel is caught here, before extract_into() writes a file.
  KELVO_TRY(cancel.check());
  return out;
}

Result<TitleExecutable> read_title_executable(os::File& file, const layout::TitleLayout& layout,
                                              const kelvo_base::CancelToken& cancel) {
  FileSource source(file);
  return read_title_executable(source, layout, cancel);
}

// Every check on the image's path and name runs before the output folder is created, so an image
// refused by them leaves nothing behind.
Result<ExtractedTitleInputs> extract_decrypted_rom(const fs::path& rom, const fs::path& output,
                                                   bool require_rom_extension, const kelvo_base::CancelToken& cancel,
                                                   const Progress& progress) {
  // The path as given is examined without following it: a link is refused even when it
  // leads to a valid image.
  const fs::path given = paths::expand_user(rom);
  // A failed query is not reported here; a missing name goes on to the check after resolving,
  // which has the message for it.
  if (auto own = os::attributes_nofollow(given); own && own->is_link) {
    return fail(KelvoError::invalid("the selected ROM must be a regular local file"));
  }
  const fs::path resolved = paths::resolve(given);
  auto status = os::status_follow(resolved);
  auto own = os::attributes_nofollow(resolved);
  // Anything but a regular file is refused before it is opened, so that nothing blocks on a
  // read or reads without end: a missing name, a folder or a dangling link does not exist as a
  // ROM; a device or a pipe does, and is refused as the bounded reader refuses it.
  if (!status || status->type == os::FileType::Directory || !own || own->is_link) {
    return fail(KelvoError::invalid("the selected ROM does not exist: " + text(resolved)));
  }
  if (status->type != os::FileType::Regular)
    return fail(KelvoError::io("Cannot read " + text(resolved), os::not_regular_file(resolved)));
  // Looks at the resolved name, and only when the caller asks for it.
  if (require_rom_extension && !is_supported_rom_path(resolved)) {
    return fail(KelvoError::make(ErrorKind::UnsupportedFormat,
                                 "Kelvo accepts decrypted ROMs with .3ds or .cci extension"));
  }
  CreatedDirectory folder = KELVO_TRY(checked_output_directory(output));
  // The file is declared after the folder guard so that it is closed before the folder goes.
  auto file = os::File::open_read_nofollow(resolved);
  if (!file) return fail(KelvoError::io("Cannot read " + text(resolved), std::move(file).error()));
  // The size is asked of the open file rather than taken from the earlier status, so it belongs to
  // the handle that is read.
  auto size = file->size();
  if (!size) return fail(KelvoError::io("Cannot read " + text(resolved), std::move(size).error()));
  FileSource source(*file);
  // If this fails, the return destroys `file` and then `folder`, which takes the partial output
  // with it.
  ExtractedTitleInputs inputs = KELVO_TRY(extract_into(source, *size, folder.path(), cancel, progress));
  file->close();
  (void)std::move(folder).keep();
  return inputs;
}

// The source stays the caller's: it is not closed here, its name is not checked, and `file_size`
// is taken as given. Only the output folder gets the same treatment as above.
Result<ExtractedTitleInputs> extract_decrypted_rom_from(RomSource& file, std::uint64_t file_size,
                                                        const fs::path& output, const kelvo_base::CancelToken& cancel,
                                                        const Progress& progress) {
  CreatedDirectory folder = KELVO_TRY(checked_output_directory(output));
  ExtractedTitleInputs inputs = KELVO_TRY(extract_into(file, file_size, folder.path(), cancel, progress));
  (void)std::move(folder).keep();
  return inputs;
}

Result<ExtractedTitleInputs> extract_decrypted_rom_from(os::File& file, std::uint64_t file_size,
                                                        const fs::path& output, const kelvo_base::CancelToken& cancel,
                                                        const Progress& progress) {
  FileSource source(file);
  return extract_decrypted_rom_from(source, file_size, output, cancel, progress);
}

}  // namespace kelvo_rom::extract
