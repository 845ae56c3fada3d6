#pragma once
// The game-language document: the languages the user's ROM contains, as the runtime reads
// them out of it, merged with the user's earlier choice and kept as "config/game_language.json"
// in the data root.
#include <filesystem>
#include <optional>
#include <string>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_native/services.hpp"

namespace kelvo_native::language {

using kelvo_base::Result;
using Path = std::filesystem::path;

// <data root>/config/game_language.json
Path config_path(const Path& data_root);

// A copy of the document when it is one: its format, a non-empty list of entries with unique
// codes, non-empty labels and language numbers 0 to 11, and a selection among those codes.
// Other members are kept.
Result<kelvo_base::JsonObject> validate(const kelvo_base::JsonValue& document);

// Asks the runtime which languages the ROM holds (30 seconds) and validates its answer.
Result<kelvo_base::JsonObject> discover_query(const services::NativeServices& services, const Path& runtime,
                                              const services::LanguageQuery& query);

// The document to store: the discovered one, selecting the preferred code when the ROM has
// it, else the stored selection when the ROM has that, else the runtime's own choice. A
// stored file that is not a valid document fails the merge. Writes nothing.
Result<kelvo_base::JsonObject> merged(const Path& data_root, const kelvo_base::JsonValue& discovered,
                                      const std::optional<std::string>& preferred);

// merged, then written atomically in the file form.
kelvo_base::Status install_preferring(const Path& data_root, const kelvo_base::JsonValue& discovered,
                                      const std::optional<std::string>& preferred);

// Rewrites the stored document with a new selection, which must be one of its codes; nothing
// is written on failure.
kelvo_base::Status select(const Path& data_root, const std::string& code);

// Whether the stored document, when one is there, can be read as a JSON object: the user's
// choice is a setting of their own, so one that cannot (too large, a FIFO, a link to a device,
// no object) is refused as the installation's status reports it, before anything is changed.
// Refusal: the loader's message, kind InvalidSettings, operation SettingsLoad, reason
// MalformedSettings.
kelvo_base::Status stored_readable(const Path& data_root);

// "Selected game language is unavailable".
kelvo_base::KelvoError settings();

}  // namespace kelvo_native::language
