#pragma once
// The two games the tool knows: the one this build prepares and the one its sibling edition
// prepares. A dump of the other game is recognised by its code identity, so that the refusal
// can name the edition to use.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_base {
class JsonValue;
}

namespace kelvo_catalog::title {

struct TitleInfo {
  std::string id;
  std::string display_name;
  std::string recipe_path;           // relative to the package root
  std::string fallback_recipe_path;  // relative to the fallback root
  std::string runtime_product_name;
  std::string application_id;
  std::string tool_name;
  // SHA-256 digests (64 lowercase hex digits) of the decompressed code of a dump of the title.
  // They are release data, set at build time; an empty list recognises nothing.
  std::vector<std::string> code_identities;
  std::string further_title;
  std::string default_language;
  bool first_flag = false;
  bool second_flag = false;
};

struct KnownTitles {
  TitleInfo dir3o;
  TitleInfo mm3d;
};

// The records built into this program, with the code identities of the build settings
// KELVO_DIR3O_CODE_SHA256 and KELVO_MM3D_CODE_SHA256.
const KnownTitles& builtin_titles();
// The title this build prepares (the "dir3o" record).
const TitleInfo& current_title();

// The other known title when `code_sha256` is its code identity (compared in ASCII lowercase),
// else none. A title is never foreign to itself.
const TitleInfo* foreign_title(const TitleInfo& current, std::string_view code_sha256,
                               const KnownTitles& known = builtin_titles());

// None when a runtime whose product information lists `titles` (absent: nullptr) contains the
// title, else the message saying it does not.
std::optional<std::string> runtime_title_error(const TitleInfo& title,
                                               const kelvo_base::JsonValue* titles);

}  // namespace kelvo_catalog::title
