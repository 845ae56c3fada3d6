#pragma once
// The runtime's texture-pack settings, read from and changed in the runtime's own settings
// file. The tool does not own that file: it changes two members in place and refuses a file
// the runtime has not written yet, one a newer runtime wrote, and one it cannot take whole.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_core::settings_service {

using kelvo_base::Result;

struct TextureSettings {
  std::string load_directory;
  bool load_custom_textures = false;

  // {"load_custom_textures": ..., "load_directory": ...}
  kelvo_base::JsonValue to_value() const;
  friend bool operator==(const TextureSettings&, const TextureSettings&) = default;
};

// "config/Ostrelin.json" in the data root, or "config/Ostrelin.android.json".
std::filesystem::path runtime_config(const std::filesystem::path& data_root, bool android);

// The settings; none when the file does not exist.
Result<std::optional<TextureSettings>> texture_settings(const std::filesystem::path& path);

// Clears the load directory and/or sets "LoadCustomTextures", then reads the settings back.
// The file is rewritten only when a value changes.
Result<TextureSettings> apply_texture_change(const std::filesystem::path& path, bool clear_directory,
                                             std::optional<bool> load_custom_textures);

// The "Graphics" object of a loaded settings file, when its schema version is one this tool
// knows (9 to 15).
Result<const kelvo_base::JsonObject*> graphics(const kelvo_base::JsonObject& settings,
                                               const std::filesystem::path& path);

// path + ": " + detail; kind InvalidSettings, operation SettingsSave.
kelvo_base::KelvoError settings_error(const std::filesystem::path& path, std::string_view detail);

}  // namespace kelvo_core::settings_service
