/*
 * Converts a program the helper runs to its JSON form and back; ill-formed text is replaced when
 * written, so only well-formed text returns unchanged.
 */
#include "kelvo_core/update/proposal.hpp"

#include "kelvo_base/os/files.hpp"
#include "kelvo_prepare/path_rules.hpp"

namespace kelvo_core::update {

using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

namespace {

std::string proposal_lossy_text(std::string_view text) {
  return kelvo_prepare::path_rules::lossy(kelvo_prepare::path_rules::host_style(), text);
}

}  // namespace

JsonValue Program::to_value() const {
  JsonArray args;
  args.reserve(arguments.size());
  for (const std::string& a : arguments) args.emplace_back(proposal_lossy_text(a));
  JsonObject o;
  o.append_new("program", JsonValue(proposal_lossy_text(kelvo_base::os::path_to_utf8(program))));
  o.append_new("arguments", JsonValue(std::move(args)));
  return JsonValue(std::move(o));
}

// Gives none for a malformed value instead of an error, and ignores keys other than the two it
// reads.
std::optional<Program> Program::parse(const JsonValue& value) {
  if (!value.is_object()) return std::nullopt;
  const JsonObject& o = *value.as_object();
  const JsonValue* program = o.find("program");
  const JsonValue* arguments = o.find("arguments");
  if (!program || !program->is_string() || !arguments || !arguments->is_array()) return std::nullopt;
  Program out;
  out.program = kelvo_base::os::path_from_utf8(*program->as_string());
  // One argument that is not text rejects the whole program, so a shortened argument list is never
  // returned. An empty array is valid and gives no arguments.
  for (const JsonValue& a : *arguments->as_array()) {
    if (!a.is_string()) return std::nullopt;
    out.arguments.push_back(*a.as_string());
  }
  return out;
}

}  // namespace kelvo_core::update
