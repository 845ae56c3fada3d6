/*
 * Decides whether a title's files belong to the content family a recipe declares, even where their
 * raw bytes differ. verify obtains the wanted identity from expected, measures the files with
 * identity and compares the two. The code must match byte for byte, the ExHeader is hashed with
 * its variable fields cleared, and the RomFS is compared by a fingerprint with counts. The
 * contract is checked completely before any title file is opened.
 */
#include "kelvo_catalog/family.hpp"

#include <array>
#include <vector>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/read_exactly.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_catalog/pyjson.hpp"
#include "kelvo_catalog/romfs_identity.hpp"

namespace kelvo_catalog::family {

using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_base::fail;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;
namespace os = kelvo_base::os;
namespace pyvalue = kelvo_base::pyvalue;

namespace {

// The exact length, not an upper limit: 2047 and 2049 bytes are both refused.
constexpr std::size_t kExheaderSize = 0x800;

KelvoError contract_error(const char* message) { return KelvoError::invalid(message); }

// A missing member, a value that is no unsigned integer and zero all fail, so an empty RomFS
// cannot be described by a contract.
bool is_count(const JsonValue* v) {
  const auto n = v != nullptr ? v->as_u64() : std::nullopt;
  return n.has_value() && *n >= 1;
}

bool is_digest(const JsonValue* v) { return v != nullptr && pyvalue::is_hex_digest(*v); }

// The code contract an identity of `kind` must keep: the recipe's own code input, or for the
// source side the code the input adapter accepts.
Result<JsonValue> code_contract(const JsonObject& recipe, std::string_view kind) {
  // Static because the pointers below may refer to it, and one object can stand in for any missing
  // level without a lifetime to manage.
  static const JsonValue empty_object{JsonObject{}};
  const JsonValue* inputs = recipe.find("inputs");
  if (inputs == nullptr) inputs = &empty_object;
  if (kind == "source") {
    // A null adapter is no adapter, as everywhere else recipes are read.
    const JsonValue* adapter = recipe.find("input_adapter");
    if (adapter == nullptr || adapter->is_null()) adapter = &empty_object;
    const JsonValue* source_inputs = KELVO_TRY(pyjson::attr_get(*adapter, "source_inputs"));
    // A missing "source_inputs" leaves the recipe's own inputs in force, while one that is present
    // is taken even when it is null.
    if (!source_inputs->is_null() || adapter->as_object()->contains("source_inputs")) inputs = source_inputs;
  }
  const JsonValue* code = KELVO_TRY(pyjson::attr_get(*inputs, "code"));
  return *code;
}

// Goes from the outer keys to the records, the digests and the counts, since the later tests
// dereference what the earlier ones found. The "exheader" here is a bare digest, unlike the
// {"bytes", "sha256"} record that adapters use, because the ExHeader's size is fixed.
Status check_identity(const JsonObject& recipe, const JsonValue& value, std::string_view kind) {
  const auto* id = value.as_object();
  if (id == nullptr || !pyvalue::has_keys(*id, {"code", "exheader", "romfs"}))
    return fail(contract_error("Invalid content-family identity"));
  const auto* code = id->find("code")->as_object();
  const auto* romfs = id->find("romfs")->as_object();
  if (code == nullptr || !pyvalue::has_keys(*code, {"bytes", "sha256"}) || romfs == nullptr ||
      !pyvalue::has_keys(*romfs, {"sha256", "files", "directories", "payload_bytes"}))
    return fail(contract_error("Invalid content-family record"));
  if (!is_digest(id->find("exheader")) || !is_digest(code->find("sha256")) || !is_digest(romfs->find("sha256")))
    return fail(contract_error("Invalid content-family digest"));
  if (!is_count(code->find("bytes")) || !is_count(romfs->find("files")) || !is_count(romfs->find("directories")) ||
      !is_count(romfs->find("payload_bytes")))
    return fail(contract_error("Invalid content-family size"));
  // A family may widen which ExHeader and RomFS are accepted but never the code. The source side
  // is held to the code that the adapter takes in, the execution side to the recipe's own code.
  const JsonValue contract = KELVO_TRY(code_contract(recipe, kind));
  if (!pyvalue::py_eq(*id->find("code"), contract))
    return fail(contract_error("Content family cannot change the compiled code identity"));
  return {};
}

}  // namespace

// Works on a copy, so the caller's bytes stay as they are. Headers that differ only in the two low
// bits of byte 0x0D, say 0x01 against 0x02, both hash with 0x00 there and get the same digest.
Result<std::string> normalized_exheader_digest(std::span<const std::uint8_t> exheader) {
  if (exheader.size() != kExheaderSize) return fail(KelvoError::invalid("Content family requires a complete ExHeader"));
  std::array<std::uint8_t, kExheaderSize> copy{};
  std::copy(exheader.begin(), exheader.end(), copy.begin());
  // The compression flag and its neighbour change when a dump is rebuilt; the signature and
  // public key change with every re-signing. Neither changes what the title runs.
  copy[0x0D] &= static_cast<std::uint8_t>(~0x03u);
  // The end is exclusive: the 512 bytes from 0x400 to 0x5FF are cleared, and a difference from
  // 0x600 onwards still changes the digest.
  std::fill(copy.begin() + 0x400, copy.begin() + 0x600, std::uint8_t{0});
  return kelvo_base::hashing::sha256_hex(std::span<const std::uint8_t>(copy.data(), copy.size()));
}

// Three outcomes have to be kept apart: an empty optional when the recipe has no contract, an
// error when the contract is damaged or `kind` is unknown, and otherwise a copy of the wanted
// identity.
Result<std::optional<JsonObject>> expected(const JsonObject& recipe, std::string_view kind) {
  const JsonValue* contract_value = recipe.find("data_compatibility");
  if (contract_value == nullptr || contract_value->is_null()) return std::optional<JsonObject>();
  const auto* contract = contract_value->as_object();
  const JsonValue* format = contract != nullptr ? contract->find("format") : nullptr;
  // The order of these tests matters: `format` is dereferenced only once the contract is known to
  // be an object with that key.
  if (contract == nullptr || !pyvalue::has_keys(*contract, {"format", "source", "execution"}) ||
      format->as_string() == nullptr || *format->as_string() != "ostrelin_content_family_v1" ||
      (kind != "execution" && kind != "source"))
    return fail(contract_error("Unsupported content-family contract"));
  // Both sides are checked on every call, so a damaged contract is refused whichever side a
  // caller asks for.
  for (std::string_view side : {std::string_view("source"), std::string_view("execution")})
    KELVO_TRY(check_identity(recipe, *contract->find(side), side));
  return std::optional<JsonObject>(*contract->find(kind)->as_object());
}

// The ExHeader is handled first, so one of the wrong length is refused before the code and the
// RomFS have to be read through.
Result<JsonObject> identity(const InputPaths& paths, const CancelToken& cancel) {
  const auto cannot_read = [&](os::OsError e) {
    return KelvoError::io("Cannot read " + os::path_to_utf8(paths.exheader), std::move(e));
  };
  // One byte more than an ExHeader, so that a longer file is told from a complete one.
  std::vector<std::uint8_t> exheader(kExheaderSize + 1);
  {
    auto file = os::File::open_read_regular(paths.exheader);
    if (!file) return fail(cannot_read(std::move(file).error()));
    auto got = os::read_exactly(*file, exheader.data(), exheader.size());
    if (!got) return fail(cannot_read(std::move(got).error()));
    // Shrinks to what was read, so that normalized_exheader_digest sees the true length. A file of
    // 5000 bytes arrives as 2049 and is refused.
    exheader.resize(*got);
  }
  std::string exheader_digest = KELVO_TRY(normalized_exheader_digest(exheader));
  const auto code = KELVO_TRY(kelvo_base::hashing::sha256_file(paths.code, cancel));
  const auto romfs = KELVO_TRY(romfs_identity::fingerprint(paths.romfs, cancel));

  // The members built from here on must keep the shape that check_identity demands of a contract,
  // since verify compares the two objects as a whole.
  JsonObject code_id;
  code_id.insert_or_assign("bytes", JsonValue(static_cast<unsigned long long>(code.size)));
  code_id.insert_or_assign("sha256", JsonValue(kelvo_base::hashing::hex(code.digest)));
  JsonObject out;
  out.insert_or_assign("code", JsonValue(std::move(code_id)));
  out.insert_or_assign("exheader", JsonValue(std::move(exheader_digest)));
  out.insert_or_assign("romfs", romfs.to_value());
  return out;
}

// On success the measured identity is returned. A missing contract and differing data both report
// UnsupportedRevision, while a malformed contract passes on the error from expected, which is of
// the invalid kind.
Result<JsonObject> verify(const JsonObject& recipe, const InputPaths& paths, std::string_view kind,
                          const CancelToken& cancel) {
  auto wanted = KELVO_TRY(expected(recipe, kind));
  if (!wanted)
    return fail(KelvoError::make(ErrorKind::UnsupportedRevision, "No content-family contract for this title"));
  JsonObject actual = KELVO_TRY(identity(paths, cancel));
  if (pyvalue::py_eq(JsonValue(actual), JsonValue(*wanted))) return actual;
  // Goes through all three members without stopping at the first difference, so the message can
  // name several, for example "exheader, romfs".
  std::string differing;
  for (std::string_view member : {"code", "exheader", "romfs"}) {
    if (pyvalue::py_eq(pyvalue::get(actual, member), pyvalue::get(*wanted, member))) continue;
    if (!differing.empty()) differing += ", ";
    differing += member;
  }
  return fail(KelvoError::make(ErrorKind::UnsupportedRevision,
                               "Incompatible " + std::string(kind) + " data: " + differing + "; no title was activated"));
}

}  // namespace kelvo_catalog::family
