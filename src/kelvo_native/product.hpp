#pragma once
// The runtime's product information: is the package's runtime the playable runtime this tool
// was built for, does it start on this computer, can it load the private title plugin. A run
// that fails or prints no document leaves a diagnostic file, the preflight error file. Also
// creates the runtime's settings file from the defaults the runtime publishes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_native/services.hpp"

namespace kelvo_native::product {

using kelvo_base::Result;
using Path = std::filesystem::path;

struct ProductQuery {
  std::string runtime_sha256;  // of the runtime file that answered
  kelvo_base::JsonObject product;
};

// Asks the runtime for its product information ("--product-info"), or whether it loads the
// plugin ("--verify-title-plugin"), and checks the answer. A failed run or one without a
// readable document writes the preflight error file at `error_file` and fails naming it.
Result<ProductQuery> query_product_at(const services::NativeServices& services, const Path& runtime,
                                      const std::optional<Path>& title_plugin, const Path& error_file);

// The checks of a product-information document, in order; the first failure is returned.
kelvo_base::Status validate_product_info_for(const kelvo_base::JsonObject& product);

// Creates the runtime's settings file from the product's "default_config" when the file
// cannot be found (true); an existing file must hold a JSON object and is left as it is
// (false).
Result<bool> ensure_runtime_config(const Path& config_file, const kelvo_base::JsonObject& product);

// The absolute path of an existing file; a missing one fails with the legacy OS error text
// naming the absolute path.
Result<Path> resolve_strict(const Path& path);
// The file's SHA-256 as 64 lowercase hex digits.
Result<std::string> file_sha256(const Path& path);
// A NativePreflight error with that message and nothing else.
kelvo_base::KelvoError preflight(std::string message);

// Where the document starts in the runtime's standard output: at the first line whose first
// character is "{" (log lines may come before it), else the whole output.
std::string document_text(std::string_view stdout_text);

}  // namespace kelvo_native::product
