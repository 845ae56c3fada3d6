#pragma once
// The last check of an update before anything in the installation changes: every change of the
// proposal against the staged package and the live installation, the files the update touches
// free of other programs, room to keep the old files, and the update journal composed. It
// creates only the update folder (and removes its own probe files there).
#include <filesystem>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_core::update_helper {

// The journal document for Journal::create, or the refusal.
kelvo_base::Result<kelvo_base::JsonObject> preflight(const kelvo_base::JsonObject& proposal,
                                                     const std::filesystem::path& root);

// Whether another process holds the file open in a way that forbids replacing it.
bool in_use(const std::filesystem::path& path);

}  // namespace kelvo_core::update_helper
