#include "kelvo_catalog/adapters.hpp"

#include "kelvo_base/pyvalue.hpp"
#include "kelvo_catalog/copy_adapter.hpp"
#include "kelvo_catalog/precompiled.hpp"

namespace kelvo_catalog::adapters {

using kelvo_base::CancelToken;
using kelvo_base::fail;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;
namespace pyvalue = kelvo_base::pyvalue;

namespace {

constexpr std::string_view kAdapterFormat = "ostrelin_revision_input_adapter_v1";
constexpr std::string_view kResourceAlgorithm = "dir3o_usa_resources_to_eur_v2";
constexpr std::uint64_t kMaxProgramBytes = 0x2000000;  // 32 MiB

auto refuse(const char* message) { return fail(KelvoError::invalid(message)); }

bool is_text(const JsonValue* v, std::string_view text) {
  return v != nullptr && v->as_string() != nullptr && *v->as_string() == text;
}

bool is_input_identity(const JsonValue& v) {
  const auto* o = v.as_object();
  if (o == nullptr || !pyvalue::has_keys(*o, {"bytes", "sha256"})) return false;
  const auto bytes = o->find("bytes")->as_u64();
  return bytes.has_value() && *bytes >= 1 && pyvalue::is_hex_digest(*o->find("sha256"));
}

Status check_identities(const JsonValue* value) {
  const auto* o = value != nullptr ? value->as_object() : nullptr;
  if (o == nullptr || !pyvalue::has_keys(*o, {"code", "exheader", "romfs"}))
    return refuse("Adapter requires all three input identities");
  for (const auto& [name, identity] : *o)
    if (!is_input_identity(identity)) return refuse("Invalid adapter input identity");
  return {};
}

}  // namespace

Result<JsonValue> import_contract(const JsonObject& recipe) {
  const JsonValue* adapter = recipe.find("input_adapter");
  if (adapter == nullptr || adapter->is_null()) {
    const JsonValue* inputs = recipe.find("inputs");
    return inputs != nullptr ? *inputs : JsonValue(JsonObject{});
  }
  const auto* o = adapter->as_object();
  if (o == nullptr || !is_text(o->find("format"), kAdapterFormat)) return refuse("Unsupported revision input adapter");
  const JsonValue* source_inputs = o->find("source_inputs");
  return source_inputs != nullptr ? *source_inputs : JsonValue(JsonObject{});
}

Result<std::optional<JsonObject>> validate_adapter(const std::filesystem::path& root, const JsonObject& recipe,
                                                   const CancelToken& cancel) {
  const JsonValue* adapter_value = recipe.find("input_adapter");
  if (adapter_value == nullptr || adapter_value->is_null()) return std::optional<JsonObject>();
  const auto* adapter = adapter_value->as_object();
  if (adapter == nullptr ||
      !pyvalue::has_keys(*adapter, {"format", "source_inputs", "code_copies", "resource_algorithm"}) ||
      !pyvalue::py_eq(*adapter->find("format"), JsonValue(kAdapterFormat)) ||
      !pyvalue::py_eq(*adapter->find("resource_algorithm"), JsonValue(kResourceAlgorithm)))
    return refuse("Unsupported revision input adapter");
  const JsonValue* source_inputs = adapter->find("source_inputs");
  KELVO_TRY(check_identities(source_inputs));
  const JsonValue* inputs = recipe.find("inputs");
  KELVO_TRY(check_identities(inputs));
  // The adapter rewrites code and resources only; the ExHeader passes through unchanged.
  if (!pyvalue::py_eq(*inputs->as_object()->find("exheader"), *source_inputs->as_object()->find("exheader")))
    return refuse("This adapter must preserve the original ExHeader");

  const JsonValue& record = *adapter->find("code_copies");
  {
    const auto* o = record.as_object();
    const auto bytes = o != nullptr && pyvalue::has_keys(*o, {"path", "bytes", "sha256"})
                           ? o->find("bytes")->as_u64()
                           : std::nullopt;
    if (!bytes || *bytes < 1 || *bytes > kMaxProgramBytes) return refuse("Invalid code COPY artifact");
  }
  // The program is read from the very bytes that were verified, never by its path again.
  JsonObject program_object = KELVO_TRY(precompiled::checked_json_object(root, record, cancel));
  JsonValue program(std::move(program_object));
  KELVO_TRY(copy_adapter::validate_program(program));
  const auto& p = *program.as_object();
  if (!pyvalue::py_eq(*p.find("source"), *source_inputs->as_object()->find("code")) ||
      !pyvalue::py_eq(*p.find("canonical"), *inputs->as_object()->find("code")))
    return refuse("Code COPY artifact does not match revision contracts");
  return std::optional<JsonObject>(std::move(*program.as_object()));
}

}  // namespace kelvo_catalog::adapters
