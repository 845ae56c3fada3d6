/*
 * Reduces an input file to a JSON identity of size and digest; the path stays out, so equal
 * content in different folders gives equal identities.
 */
#include "kelvo_catalog/inputs.hpp"

#include "kelvo_base/json.hpp"

namespace kelvo_catalog::inputs {

kelvo_base::JsonObject InputFile::identity() const {
  kelvo_base::JsonObject o;
  o.insert_or_assign("bytes", kelvo_base::JsonValue(static_cast<unsigned long long>(bytes)));
  o.insert_or_assign("sha256", kelvo_base::JsonValue(sha256));
  return o;
}

}  // namespace kelvo_catalog::inputs
