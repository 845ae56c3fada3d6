#pragma once
// Whether the active title's playable runtime is still exactly what the last activation
// published: the runtime receipt's digests of the runtime, the plugin and the launch profile,
// and the launch profile routing every runtime option to the installed files and folders the
// receipt names. Read-only: nothing is written, kept or repaired.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_native::installed_runtime {

using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::Result;
using Path = std::filesystem::path;

// Whether a prepared interface layer folder still matches the receipt it was published with.
// The layer's checker lives in a higher library; its callers pass it in.
using LayerVerifier = std::function<kelvo_base::Status(const Path& layer, const kelvo_base::CancelToken& cancel)>;

// The launch profile's path when everything holds; else the first difference, kind
// RecoveryRequired (IncompatibleTarget for a runtime of another platform), whose message tells
// the user to run Kelvo again. Errors of hashing, loading and path resolution pass unchanged.
Result<Path> validate_installed_runtime_for(const Path& runtime, const Path& title_folder, const Path& data_root,
                                            const JsonObject& receipt, bool has_topscreen_ui,
                                            const LayerVerifier& verify_layer);

// The file's SHA-256 as 64 lowercase hex digits.
Result<std::string> file_sha256(const Path& path);

// Whether a text is a title id in the form the runtime takes and names its texture folders
// after: exactly 16 ASCII hexadecimal digits, in either case. Anything else ("..", a path, a
// name with a separator, an empty text) would lead those folders' names somewhere else.
bool title_id_form(std::string_view text);

// The "path" text of a receipt entry; else "Invalid installed runtime receipt: " + name +
// " has no path".
Result<std::string> resource_path(const JsonValue& entry, std::string_view name);

// A flag that occurs exactly once among the arguments, and the argument after it (none when it
// is the last one).
struct SingleValue {
  bool once = false;
  std::optional<std::string> value;
};
SingleValue single_value(const std::vector<std::string>& arguments, std::string_view flag);

// Whether both paths, made absolute and normal, are the same text without regard to case.
Result<bool> same_path(const Path& a, const Path& b);
// Whether a profile value names the path.
Result<bool> routes_to(std::string_view value, const Path& path);

}  // namespace kelvo_native::installed_runtime
