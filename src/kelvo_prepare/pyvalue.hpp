#pragma once
// Text members of recipes, content indexes and manifests, read as the earlier tool read them:
// a member that is not text still gives a text, its legacy value text.
#include <string>
#include <string_view>

namespace kelvo_base {
class JsonObject;
}

namespace kelvo_prepare::pyvalue {

// The member's own text when it is a string, its value text (kelvo_base::pyvalue::repr) when
// it is any other value, the empty text when it is missing.
std::string get_str(const kelvo_base::JsonObject& object, std::string_view key);

}  // namespace kelvo_prepare::pyvalue
