#pragma once
// Publication of staged title inputs under their content identity: one rename that never
// replaces, or reuse of an identical copy published before.
#include <filesystem>
#include <string>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_rom/source.hpp"
#include "kelvo_rom/types.hpp"

namespace kelvo_rom::publish {

// 64 lowercase hex digits: SHA-256 of "ostrelin-extracted-title-inputs-v1", then "code",
// "exheader" and "romfs", each name NUL-terminated and followed by its file's raw SHA-256.
// Sizes, program id, partition and container do not enter it.
std::string input_identity(const ExtractedTitleInputs& inputs);

// Moves the staging folder that holds all three files to root/identity, or, when that folder
// exists, checks that it holds exactly these files and deletes the staging folder. Nothing
// published is ever overwritten; on failure the staging folder is left to the caller.
kelvo_base::Result<ExtractedTitleInputs> publish_extracted_inputs(const ExtractedTitleInputs& inputs,
                                                                  const std::filesystem::path& root,
                                                                  const kelvo_base::CancelToken& cancel,
                                                                  const Progress& progress = {});

// True when the path itself is a link or another name-surrogate reparse point.
bool is_symlink(const std::filesystem::path& p);

}  // namespace kelvo_rom::publish
