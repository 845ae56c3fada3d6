/*
 * Turns a user's extracted code, ExHeader and RomFS of one revision into the files a recipe was
 * made for, and proves the result by digest. adapt_extracted_inputs drives the work:
 * validate_adapter yields the COPY program, the user's files are hashed and matched to the
 * adapter's source side, and write_adapted then fills a newly created folder. The receipt is
 * written last, after check_adapted has passed, so a folder that failed the check has no receipt.
 * The recipe's "data_compatibility" contract is the fallback on both sides when the exact
 * identities differ. import_contract and folder_receipt need no earlier call.
 */
#include "kelvo_catalog/adapters.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_catalog/copy_adapter.hpp"
#include "kelvo_catalog/family.hpp"
#include "kelvo_catalog/path_safety.hpp"
#include "kelvo_catalog/precompiled.hpp"
#include "kelvo_catalog/pyjson.hpp"
#include "kelvo_catalog/region_assets.hpp"

namespace kelvo_catalog::adapters {

using kelvo_base::CancelToken;
using kelvo_base::fail;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;
namespace pyvalue = kelvo_base::pyvalue;
namespace fs = std::filesystem;
namespace os = kelvo_base::os;

namespace {

constexpr std::string_view kAdapterFormat = "ostrelin_revision_input_adapter_v1";
constexpr std::string_view kResourceAlgorithm = "dir3o_usa_resources_to_eur_v2";
// Bounds the COPY program document itself, not the code it rearranges, which copy_adapter limits
// separately with kMaxFileBytes.
constexpr std::uint64_t kMaxProgramBytes = 0x2000000;  // 32 MiB

auto refuse(const char* message) { return fail(KelvoError::invalid(message)); }

// Accepts null so that the result of a find can be passed in directly: a missing member and one
// that is not text both compare as unequal.
bool is_text(const JsonValue* v, std::string_view text) {
  return v != nullptr && v->as_string() != nullptr && *v->as_string() == text;
}

// The key check comes first because the find results below it are dereferenced without a test. A
// size of 0 is refused even with a well-formed digest.
bool is_input_identity(const JsonValue& v) {
  const auto* o = v.as_object();
  if (o == nullptr || !pyvalue::has_keys(*o, {"bytes", "sha256"})) return false;
  const auto bytes = o->find("bytes")->as_u64();
  return bytes.has_value() && *bytes >= 1 && pyvalue::is_hex_digest(*o->find("sha256"));
}

// Null stands for a missing member and is refused like a wrong shape. After success the caller may
// dereference the object and its three members without further tests, which validate_adapter does.
Status check_identities(const JsonValue* value) {
  const auto* o = value != nullptr ? value->as_object() : nullptr;
  if (o == nullptr || !pyvalue::has_keys(*o, {"code", "exheader", "romfs"}))
    return refuse("Adapter requires all three input identities");
  for (const auto& [name, identity] : *o)
    if (!is_input_identity(identity)) return refuse("Invalid adapter input identity");
  return {};
}

}  // namespace

// Reads just enough to pick the right member and leaves the full check to validate_adapter. The
// identities come back unchecked, and an adapter without "source_inputs" gives an empty object
// instead of an error.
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

// Checks run from the description inwards: shape, the identities of both sides, the unchanged
// ExHeader, the program's file record, the program's own rules, and last its link to both code
// identities. Later steps dereference members that earlier ones have proved present, so the order
// matters.
Result<std::optional<JsonObject>> validate_adapter(const std::filesystem::path& root, const JsonObject& recipe,
                                                   const CancelToken& cancel) {
  const JsonValue* adapter_value = recipe.find("input_adapter");
  // An empty optional means there is nothing to adapt and is not an error; a null "input_adapter"
  // counts as absent.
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

  // A record that is no object, lacks a key or has an unusable size ends up as an empty `bytes`,
  // so one test refuses them all before the artifact is loaded. A size of 33554432 still passes
  // and 33554433 does not.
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
  // `p` refers into `program`, so the move out of `program` in the final return has to stay after
  // the last use of `p`.
  const auto& p = *program.as_object();
  // A program can be valid in itself and still belong to another pair of revisions. Tying its
  // "source" to the accepted code and its "canonical" to the recipe's code lets write_adapted rely
  // on the digests that the program carries.
  if (!pyvalue::py_eq(*p.find("source"), *source_inputs->as_object()->find("code")) ||
      !pyvalue::py_eq(*p.find("canonical"), *inputs->as_object()->find("code")))
    return refuse("Code COPY artifact does not match revision contracts");
  return std::optional<JsonObject>(std::move(*program.as_object()));
}

namespace {

constexpr std::string_view kReceiptFormat = "ostrelin_input_adaptation_receipt_v1";
constexpr std::string_view kReceiptFile = "input-adaptation.json";
// Sets the member order of the identity objects built below. Each name plus ".bin" is also a file
// name in the output folder, so a changed entry must agree with the names write_adapted creates.
constexpr std::array<std::string_view, 3> kAdaptedKinds{"code", "exheader", "romfs"};

// Any kind other than "code" and "exheader" falls through to the RomFS, so callers pass values
// from kAdaptedKinds. The reference lives as long as `t`.
const inputs::InputFile& input_of(const inputs::TitleInputs& t, std::string_view kind) {
  return kind == "code" ? t.code : kind == "exheader" ? t.exheader : t.romfs;
}

bool absent_or_null(const JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  return v == nullptr || v->is_null();
}

// A byte copy of `source` as the new file `target`.
Status copy_exactly(const fs::path& source, const fs::path& target) {
  // Shared by the failures of both files, so the message names the source even when creating or
  // writing the target is what failed.
  const std::string context = "Cannot copy " + os::path_to_utf8(source);
  auto in = os::File::open_read(source);
  if (!in) return fail(KelvoError::io(context, std::move(in).error()));
  auto out = os::File::create_new(target);
  if (!out) return fail(KelvoError::io(context, std::move(out).error()));
  std::vector<std::uint8_t> buffer(1u << 20);
  for (;;) {
    auto got = in->read(buffer.data(), buffer.size());
    if (!got) {
      // An interrupted read is not a failure of the file, so the same read is tried again.
      if (got.error().klass == os::IoClass::Interrupted) continue;
      return fail(KelvoError::io(context, std::move(got).error()));
    }
    // Zero marks the end of the file. A short read is normal and just `*got` bytes are written, so
    // stale bytes from an earlier round of the buffer never reach the target.
    if (*got == 0) break;
    if (auto w = out->write_all(buffer.data(), *got); !w) return fail(KelvoError::io(context, std::move(w).error()));
  }
  // A write error that shows up only on flushing must fail the copy here, before success is
  // reported.
  if (auto flushed = out->flush(); !flushed) return fail(KelvoError::io(context, std::move(flushed).error()));
  return {};
}

JsonObject identity_object(std::uint64_t bytes, std::string sha256) {
  JsonObject o;
  o.append_new("bytes", JsonValue(static_cast<unsigned long long>(bytes)));
  o.append_new("sha256", JsonValue(std::move(sha256)));
  return o;
}

}  // namespace

// Compares the recorded identities first, which needs no file access. Only when they differ and
// the recipe has a content-family contract are the files read again from their paths.
Status check_adapted(const inputs::TitleInputs& adapted, const JsonObject& recipe, const CancelToken& cancel) {
  JsonObject execution;
  for (std::string_view kind : kAdaptedKinds) execution.append_new(std::string(kind), JsonValue(input_of(adapted, kind).identity()));
  const JsonValue* expected = recipe.find("inputs");
  // Missing "inputs" are compared as null, which cannot equal the object built here, so such a
  // recipe depends on its family contract.
  if (pyvalue::py_eq(JsonValue(execution), expected != nullptr ? *expected : JsonValue())) return {};
  if (absent_or_null(recipe, "data_compatibility"))
    return refuse("Normalized input identity mismatch; title was not activated");
  const family::InputPaths paths{adapted.code.path, adapted.exheader.path, adapted.romfs.path};
  KELVO_TRY(family::verify(recipe, paths, "execution", cancel));
  return {};
}

// Every failure gives an empty result, whether the file is missing, cannot be loaded or has
// another format, so a caller cannot tell these cases apart.
std::optional<JsonObject> folder_receipt(const fs::path& folder) {
  const fs::path file = folder / os::path_from_utf8(std::string(kReceiptFile));
  if (!os::status_follow(file)) return std::nullopt;
  auto receipt = kelvo_base::fsutil::load_json_object(file);
  if (!receipt) return std::nullopt;
  const JsonValue* format = receipt->find("format");
  const JsonValue* recipe = receipt->find("recipe");
  if (!format || !format->as_string() || *format->as_string() != kReceiptFormat || !recipe || !recipe->as_string())
    return std::nullopt;
  return std::move(*receipt);
}

// Works on a copy and leaves `receipt` as it was written to disk. That file has no "wall_seconds",
// because the time is known only after it is written. JSON has no form for NaN or infinity, hence
// the null.
JsonValue Adaptation::to_value() const {
  JsonObject out = receipt.as_object() != nullptr ? *receipt.as_object() : JsonObject{};
  out.insert_or_assign("wall_seconds", std::isfinite(wall_seconds) ? JsonValue(wall_seconds) : JsonValue());
  return JsonValue(std::move(out));
}

// Expects `folder` to exist and `program` to come from validate_adapter for this same recipe. On
// failure it leaves partial files behind; removing them is the caller's part.
Result<Adaptation> write_adapted(const inputs::TitleInputs& user, const JsonObject& recipe, const JsonObject& program,
                                 const JsonObject& measured, const fs::path& folder, const CancelToken& cancel) {
  // normalize_file checks the digest of the code it reads, so code that changed after it was
  // measured is refused here.
  KELVO_TRY(copy_adapter::normalize_file(user.code.path, folder / "code.bin", JsonValue(program)));
  KELVO_TRY(copy_exactly(user.exheader.path, folder / "exheader.bin"));
  JsonValue resources = KELVO_TRY(region_assets::normalize_romfs(user.romfs.path, folder / "romfs.bin", cancel));

  Adaptation adaptation;
  adaptation.inputs.program_id = user.program_id;
  JsonObject execution;
  // Identities are taken from the files on disk rather than from what the writing steps returned,
  // so check_adapted judges what was really stored.
  for (std::string_view kind : kAdaptedKinds) {
    inputs::InputFile& file = kind == "code" ? adaptation.inputs.code
                              : kind == "exheader" ? adaptation.inputs.exheader
                                                   : adaptation.inputs.romfs;
    file.path = folder / os::path_from_utf8(std::string(kind) + ".bin");
    const auto measured_file = KELVO_TRY(kelvo_base::hashing::sha256_file(file.path, cancel));
    file.bytes = measured_file.size;
    file.sha256 = kelvo_base::hashing::hex(measured_file.digest);
    execution.append_new(std::string(kind), JsonValue(file.identity()));
  }

  // Has to come before the receipt is written, since folder_receipt takes the receipt as the sign
  // of a finished adaptation.
  KELVO_TRY(check_adapted(adaptation.inputs, recipe, cancel));

  const JsonValue recipe_value(recipe);
  // `recipe_value` is a named local because `recipe_id` is a pointer obtained from it and is used
  // further down. A recipe without an id fails here.
  const JsonValue* recipe_id = KELVO_TRY(pyjson::index(recipe_value, "id"));
  // Sixteen hex digits and the terminating zero. An id of 0x40 is written as "0000000000000040".
  char program_id[17];
  std::snprintf(program_id, sizeof program_id, "%016llX", static_cast<unsigned long long>(user.program_id));
  JsonObject receipt;
  receipt.append_new("format", JsonValue(kReceiptFormat));
  receipt.append_new("recipe", *recipe_id);
  receipt.append_new("program_id", JsonValue(std::string(program_id)));
  // These are the user's measured identities, which may differ from the adapter's "source_inputs"
  // when the files were accepted through the content family.
  receipt.append_new("source_inputs", JsonValue(measured));
  receipt.append_new("execution_inputs", JsonValue(std::move(execution)));
  receipt.append_new("adapter", *recipe.find("input_adapter"));
  receipt.append_new("resources", std::move(resources));
  receipt.append_new("objects_compiled", JsonValue(0ull));
  adaptation.receipt = JsonValue(std::move(receipt));
  KELVO_TRY(kelvo_base::fsutil::atomic_write_json(folder / os::path_from_utf8(std::string(kReceiptFile)),
                                                  adaptation.receipt));
  return adaptation;
}

Result<std::optional<Adaptation>> adapt_extracted_inputs(const inputs::TitleInputs& user, const JsonObject& recipe,
                                                         const fs::path& root, const fs::path& output,
                                                         const CancelToken& cancel) {
  const auto program = KELVO_TRY(validate_adapter(root, recipe, cancel));
  if (!program) return std::optional<Adaptation>();
  // Started after validation, so the reported time leaves out checking the adapter. The steady
  // clock is not affected by changes to the system time.
  const auto started = std::chrono::steady_clock::now();

  // The user's files as they are now, whatever the extraction recorded.
  JsonObject measured;
  for (std::string_view kind : kAdaptedKinds) {
    const fs::path& path = input_of(user, kind).path;
    // The path is looked at without following links first, so that a link is refused instead of
    // being judged by its target. The default OsResult is a filler for refused paths: the test
    // below checks the attributes first and never gets to it.
    auto attributes = os::attributes_nofollow(path);
    auto status = attributes && !attributes->is_directory && !attributes->is_link ? os::status_follow(path)
                                                                                   : os::OsResult<os::FileStatus>();
    if (!attributes || attributes->is_directory || attributes->is_link || !status ||
        status->type != os::FileType::Regular)
      return fail(KelvoError::invalid("Adapter " + std::string(kind) + " source is not a regular file"));
    const auto hashed = KELVO_TRY(kelvo_base::hashing::sha256_file(path, cancel));
    measured.append_new(std::string(kind), JsonValue(identity_object(status->size, kelvo_base::hashing::hex(hashed.digest))));
  }
  // The unchecked dereferences hold because validate_adapter returned a program, which it does
  // only when "input_adapter" is an object with valid "source_inputs".
  const JsonValue& source_inputs = *recipe.find("input_adapter")->as_object()->find("source_inputs");
  if (!pyvalue::py_eq(JsonValue(measured), source_inputs)) {
    if (absent_or_null(recipe, "data_compatibility")) return refuse("Adapter source identity mismatch");
    const family::InputPaths paths{user.code.path, user.exheader.path, user.romfs.path};
    KELVO_TRY(family::verify(recipe, paths, "source", cancel));
  }

  // Runs before any directory is created. With output /a/out, a source /a/out/code.bin is refused,
  // while /a/code.bin beside the folder is accepted.
  const fs::path folder = paths::resolve(output);
  for (std::string_view kind : kAdaptedKinds)
    if (paths::relative_within(paths::resolve(input_of(user, kind).path), folder))
      return refuse("Adapter output must not contain the source inputs");

  // Missing parents are created and existing ones are fine; only the last component has to be new.
  // Parents made here stay in place when a later step fails.
  if (const fs::path parent = folder.parent_path(); !parent.empty())
    if (auto made = os::create_directories(parent); !made)
      return fail(KelvoError::io("Cannot create " + os::path_to_utf8(parent), std::move(made).error()));
  // Failing on an existing folder is what makes the cleanup below correct: remove_tree can then
  // delete only a folder that this call created.
  if (auto made = os::create_directory_new(folder); !made)
    return fail(KelvoError::io("Cannot create " + os::path_to_utf8(folder), std::move(made).error()));

  auto written = write_adapted(user, recipe, *program, measured, folder, cancel);
  // The result of the removal is dropped on purpose, so the caller gets the error that stopped the
  // adaptation and not one from the cleanup.
  if (!written) {
    (void)os::remove_tree(folder);
    return fail(std::move(written).error());
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  written->wall_seconds = elapsed.count();
  return std::optional<Adaptation>(std::move(*written));
}

}  // namespace kelvo_catalog::adapters
