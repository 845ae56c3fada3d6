/*
 * Looks up a JSON member and hands its value to py_str(), so a missing key and an empty string
 * read alike.
 */
#include "kelvo_prepare/pyvalue.hpp"

#include "kelvo_base/json.hpp"
#include "kelvo_base/pyvalue.hpp"

namespace kelvo_prepare::pyvalue {

std::string get_str(const kelvo_base::JsonObject& object, std::string_view key) {
  const kelvo_base::JsonValue* value = object.find(key);
  if (!value) return {};
  return kelvo_base::pyvalue::py_str(*value);
}

}  // namespace kelvo_prepare::pyvalue
