#pragma once
// Staging of a folder of already extracted inputs ("code.bin", "exheader.bin", "romfs.bin"):
// checked without being changed, then copied into a new staging folder and hashed on the way.
#include <cstdint>
#include <filesystem>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_rom/source.hpp"
#include "kelvo_rom/types.hpp"

namespace kelvo_rom::stage {

// What the folder's "romfs.bin" must be. A user's extracted folder holds the decrypted IVFC
// image. A folder of inputs that an earlier install adapted (the game data kept from the
// user's ROM) holds the bare Level-3 image the adaptation wrote; its form is not checked here,
// since the caller checks all three files against the identities they were adapted to.
enum class RomfsForm { Ivfc, Adapted };

kelvo_base::Result<ExtractedTitleInputs> stage_directory(const std::filesystem::path& source,
                                                         const std::filesystem::path& staging,
                                                         const kelvo_base::CancelToken& cancel,
                                                         const Progress& progress = {},
                                                         RomfsForm romfs_form = RomfsForm::Ivfc);

// True when the path itself (not what it leads to) is a link or another name-surrogate
// reparse point; false when it cannot be examined.
bool is_symlink(const std::filesystem::path& p);

// The size of what the path leads to, links followed.
kelvo_base::Result<std::uint64_t> file_size(const std::filesystem::path& p);

// True when the file's first four bytes are "IVFC".
kelvo_base::Result<bool> starts_with_ivfc(const std::filesystem::path& p);

}  // namespace kelvo_rom::stage
