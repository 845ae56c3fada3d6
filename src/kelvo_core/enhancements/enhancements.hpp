#pragma once
// The tool's own enhancement preferences ("config/kelvo.json" in the data root).
#include <filesystem>

namespace kelvo_core::enhancements {

// Whether the HD interface pack is wanted. True unless the preferences file holds
// "hd_interface_pack": false; a missing, unreadable or malformed file counts as wanted.
bool hd_pack_enabled(const std::filesystem::path& data_root);

}  // namespace kelvo_core::enhancements
