#pragma once
// Typed lookups of members of package documents (the precompiled-title catalog, adapter
// descriptions, content-family contracts, preparation bindings). A document of the wrong shape
// is a damaged or foreign package, so every failure is an ArtifactIntegrity error whose
// message begins "Malformed catalog data: ". Wrong kinds are named by their legacy type names.
#include <span>
#include <string>
#include <string_view>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_catalog::pyjson {

using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;

// "NoneType", "bool", "int", "float", "str", "list" or "dict".
std::string_view type_name(const JsonValue& value);

// The key between double quotation marks, with quotes, backslashes and control characters
// escaped.
std::string quoted_key(std::string_view key);

// The elements of an array, borrowed; anything else fails with `what` + " is not a list".
Result<std::span<const JsonValue>> list(const JsonValue& value, std::string_view what);

// The member `key` of an object, borrowed; a missing member or a value that is not an object
// fails.
Result<const JsonValue*> index(const JsonValue& value, std::string_view key);

// As index, except that a missing member gives a shared immutable null.
Result<const JsonValue*> attr_get(const JsonValue& value, std::string_view key);

// The error of this module for a detail text the caller built.
KelvoError malformed(std::string detail);

}  // namespace kelvo_catalog::pyjson
