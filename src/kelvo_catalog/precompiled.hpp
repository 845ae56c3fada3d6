#pragma once
// The precompiled-title catalog of a release package and the artifact records by which it
// names every package file the system must trust: reading and checking the catalog, choosing
// the title of a recognised revision, and proving each named file by size and SHA-256.
#include <filesystem>
#include <string>
#include <string_view>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_catalog::platform {
struct ReleasePlatform;
}

namespace kelvo_catalog::precompiled {

// ---- The catalog --------------------------------------------------------------------------

// "recipes/precompiled-titles.json" of the package, checked but with no file verified.
kelvo_base::Result<kelvo_base::JsonObject> load_catalog(const std::filesystem::path& root);

// The title entry of the recipe, after checking that the catalog targets `expected` and
// validating the entry. `catalog` is used when given and non-empty, else the catalog is loaded.
kelvo_base::Result<kelvo_base::JsonObject> select_title(const std::filesystem::path& root,
                                                        const kelvo_base::JsonObject& recipe,
                                                        const kelvo_base::JsonObject* catalog,
                                                        const platform::ReleasePlatform& expected,
                                                        const kelvo_base::CancelToken& cancel);

// The recipe's title entry, checked against the recipe with every artifact verified.
kelvo_base::Result<kelvo_base::JsonObject> validate_title(const std::filesystem::path& root,
                                                          const kelvo_base::JsonObject& recipe,
                                                          const kelvo_base::JsonObject* catalog,
                                                          const kelvo_base::CancelToken& cancel);

// The catalog's runtime record with "path" naming the runtime executable actually installed.
kelvo_base::Result<kelvo_base::JsonObject> runtime_record(const std::filesystem::path& root,
                                                          const kelvo_base::JsonObject& catalog);

// ---- Artifact records ---------------------------------------------------------------------

// The path of the file the record names, after proving it: a safe relative path, no linked
// component, inside the package, a regular file of the recorded size and SHA-256. The file is
// opened once, without following a link, and what was opened is what is hashed.
kelvo_base::Result<std::filesystem::path> checked_file(const std::filesystem::path& root,
                                                       const kelvo_base::JsonValue& record,
                                                       const kelvo_base::CancelToken& cancel);

// The final check of checked_file for a file already located: `rel` names it in messages.
kelvo_base::Result<std::filesystem::path> verified(const std::filesystem::path& file,
                                                   const kelvo_base::JsonValue& record, std::string_view rel,
                                                   const kelvo_base::CancelToken& cancel);

// The JSON object stored in the file a record names, read from the very bytes that were
// verified.
kelvo_base::Result<kelvo_base::JsonObject> checked_json_object(const std::filesystem::path& root,
                                                               const kelvo_base::JsonValue& record,
                                                               const kelvo_base::CancelToken& cancel);

// Where a catalog path lives, without verifying anything. A path that could leave the package
// (a ".." piece, a leading separator, a drive or stream ":") is refused.
kelvo_base::Result<std::filesystem::path> artifact_path(const std::filesystem::path& root, std::string_view text);

// Sets the process-wide native library folder of an Android installation, once; the same
// folder again is accepted, another fails with kind Internal.
kelvo_base::Status set_native_library_directory(const std::filesystem::path& folder);

// A required member of a catalog object.
kelvo_base::Result<const kelvo_base::JsonValue*> index_map(const kelvo_base::JsonObject& object, std::string_view key);

}  // namespace kelvo_catalog::precompiled
