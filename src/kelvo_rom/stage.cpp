/*
 * Turns a folder of three plain files into a staged set of title inputs. stage_directory first
 * checks the folder and its files by path, then creates the staging folder, copies each file
 * through an open handle, and reads the program id from the staged ExHeader. The checks are
 * repeated on the open handles because a file may change between the two phases. The created
 * folder's guard is told to keep it only after the last step that can fail, so an earlier return
 * destroys the guard without that call.
 */
#include "kelvo_rom/stage.hpp"

#include <array>
#include <cstring>
#include <string>

#include "kelvo_base/os/file_status.hpp"
#include "kelvo_rom/bytes.hpp"
#include "kelvo_rom/extract.hpp"
#include "kelvo_rom/paths.hpp"

namespace kelvo_rom::stage {
namespace {

namespace fs = std::filesystem;
using kelvo_base::ErrorKind;
using kelvo_base::fail;
using kelvo_base::KelvoError;
using kelvo_base::Result;

std::string text(const fs::path& p) { return os::path_to_utf8(p); }

// This order is shared by `files` and `copied`: index 0 is code, 1 the ExHeader, 2 the RomFS. The
// size checks and the final assignments use those numbers, so reordering the names would break
// them.
constexpr const char* kNames[] = {"code", "exheader", "romfs"};

// One refusal for a file that is missing, a link, not regular, or resolved outside the folder.
KelvoError not_local(std::string_view name) {
  return KelvoError::invalid("Extracted data requires a local " + std::string(name) + ".bin file");
}

KelvoError exheader_size() { return KelvoError::invalid("Extracted ExHeader must contain exactly 2048 bytes"); }
KelvoError code_size() { return KelvoError::invalid("Extracted code.bin has an invalid size"); }

// Reads up to `size` bytes at `offset`, repeating interrupted and short reads.
os::OsResult<std::size_t> read_full_at(os::File& file, std::uint64_t offset, std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    auto got = file.read_at(offset + done, out + done, size - done);
    if (!got) {
      // `done` is unchanged here, so the same range is asked for again.
      if (got.error().klass == os::IoClass::Interrupted) continue;
      return std::unexpected(std::move(got).error());
    }
    // The end of the file is no error: with 3 bytes left and 4 wanted, the result is 3. Callers
    // must therefore compare the count.
    if (*got == 0) break;
    done += *got;
  }
  return done;
}

}  // namespace

bool is_symlink(const fs::path& p) {
  auto a = os::attributes_nofollow(p);
  // A failed examination also gives false, so stage_directory pairs this with a status check that
  // refuses such a path.
  return a && a->is_link;
}

Result<std::uint64_t> file_size(const fs::path& p) {
  auto s = os::status_follow(p);
  if (!s) return fail(KelvoError::io("Cannot read " + text(p), std::move(s).error()));
  return s->size;
}

Result<bool> starts_with_ivfc(const fs::path& p) {
  auto file = os::File::open_read_nofollow(p);
  if (!file) return fail(KelvoError::io("Cannot read " + text(p), std::move(file).error()));
  std::array<std::uint8_t, 4> magic{};
  auto got = read_full_at(*file, 0, magic.data(), magic.size());
  if (!got) return fail(KelvoError::io("Cannot read " + text(p), std::move(got).error()));
  // The count is tested first, so a file shorter than four bytes answers false instead of failing.
  return *got == 4 && std::memcmp(magic.data(), "IVFC", 4) == 0;
}

Result<ExtractedTitleInputs> stage_directory(const fs::path& source, const fs::path& staging,
                                             const kelvo_base::CancelToken& cancel, const Progress& progress,
                                             RomfsForm romfs_form) {
  // Checks first; nothing on disk is touched until the staging folder is created.
  const fs::path given = paths::expand_user(source);
  auto given_status = os::status_follow(given);
  // The status follows links, so a link to a directory would pass the type test alone.
  if (stage::is_symlink(given) || !given_status || given_status->type != os::FileType::Directory) {
    return fail(KelvoError::invalid("Select a regular extracted-data directory"));
  }
  const fs::path folder = paths::resolve(given);
  std::array<fs::path, 3> files;
  for (std::size_t i = 0; i < files.size(); ++i) {
    files[i] = folder / (std::string(kNames[i]) + ".bin");
    auto s = os::status_follow(files[i]);
    // Each file is tested as named in the folder: a link there is refused even when it
    // leads to a good file beside it.
    if (stage::is_symlink(files[i]) || !s || s->type != os::FileType::Regular) return fail(not_local(kNames[i]));
    const fs::path real = paths::resolve(files[i]);
    // Both sides are resolved, so the comparison is between real locations.
    if (!real.has_parent_path() || real.parent_path() != folder) return fail(not_local(kNames[i]));
  }
  if (KELVO_TRY(stage::file_size(files[1])) != kExheaderSize) return fail(exheader_size());
  const std::uint64_t code_bytes = KELVO_TRY(stage::file_size(files[0]));
  // The limit is inclusive: 0x20000000 bytes pass, one more is refused.
  if (code_bytes == 0 || code_bytes > kMaxCodeSize) return fail(code_size());
  // With RomfsForm::Adapted the first operand is false, so romfs.bin is not opened here.
  if (romfs_form == RomfsForm::Ivfc && !KELVO_TRY(starts_with_ivfc(files[2]))) {
    return fail(KelvoError::make(ErrorKind::EncryptedInput, "Extracted romfs.bin must be a decrypted IVFC image"));
  }
  const fs::path target = paths::resolve(paths::expand_user(staging));
  // Staging below the source would write into the folder that must stay unchanged.
  if (paths::starts_with(target, folder)) {
    return fail(KelvoError::invalid("Staging must be outside the source directory"));
  }

  extract::CreatedDirectory created = KELVO_TRY(extract::CreatedDirectory::create(target));
  std::array<ExtractedFile, 3> copied;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Opened without following a link, so one swapped in since the checks is not read.
    auto file = os::File::open_read_nofollow(files[i]);
    if (!file) return fail(KelvoError::io("Cannot read " + text(files[i]), std::move(file).error()));
    // Measured on the open handle, so the size belongs to the very file that is copied.
    auto size = file->size();
    if (!size) return fail(KelvoError::io("Cannot read " + text(files[i]), std::move(size).error()));
    // The limits hold for what is copied, not only for what was measured before.
    if (i == 0 && (*size == 0 || *size > kMaxCodeSize)) return fail(code_size());
    if (i == 1 && *size != kExheaderSize) return fail(exheader_size());
    FileSource reader(*file);
    // Keeping each file name puts all three directly in one folder, as ExtractedTitleInputs
    // requires.
    copied[i] = KELVO_TRY(extract::copy_region(reader, 0, *size, created.path() / files[i].filename(), cancel, progress));
  }
  if (copied[1].bytes != kExheaderSize) return fail(exheader_size());

  // The program id is read back from the staged copy, which is what was hashed.
  std::array<std::uint8_t, 8> id{};
  auto staged = os::File::open_read_nofollow(copied[1].path);
  if (!staged) return fail(KelvoError::io("Cannot read " + text(copied[1].path), std::move(staged).error()));
  // The id fills bytes 0x200 to 0x207, well inside the 0x800 checked above.
  auto got = read_full_at(*staged, 0x200, id.data(), id.size());
  if (!got) return fail(KelvoError::io("Cannot read " + text(copied[1].path), std::move(got).error()));
  // A short read would leave zeros in `id` and yield a wrong program id.
  if (*got != id.size()) return fail(exheader_size());
  staged->close();

  ExtractedTitleInputs inputs;
  inputs.code = copied[0];
  inputs.exheader = copied[1];
  inputs.romfs = copied[2];
  inputs.program_id = load_u64(id.data());
  inputs.partition_index = 0;
  inputs.container = ContainerKind::ExtractedFolder;
  (void)std::move(created).keep();
  return inputs;
}

}  // namespace kelvo_rom::stage
