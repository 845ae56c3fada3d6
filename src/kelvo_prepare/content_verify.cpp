// Verification of a title's three inputs (and optionally the HD UI texture pack) against the
// contracts of its revision recipe, through the hash cache.
#include <array>

#include "kelvo_base/os/file_status.hpp"
#include "kelvo_catalog/family.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_prepare/content.hpp"
#include "kelvo_prepare/hash_cache.hpp"
#include "kelvo_base/unicode_case.hpp"
#include "kelvo_prepare/paths.hpp"
#include "kelvo_prepare/pyvalue.hpp"

namespace kelvo_prepare::content {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace py = kelvo_base::pyvalue;
using kelvo_base::ErrorKind;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;
using kelvo_base::fail;

namespace {

// Escapes the quote and the backslash only, so D:\a comes out as "D:\\a"; other characters are
// copied unchanged.
std::string quoted_debug(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

Result<std::uint64_t> metadata_size(const fs::path& path) {
  auto s = os::status_follow(path);
  if (!s) return fail(KelvoError::io("Cannot read " + os::path_to_utf8(path), std::move(s).error()));
  return s->size;
}

// The contract's size: an integer that is not negative, never a float.
bool size_matches(const JsonValue& expected, std::uint64_t size) {
  const auto v = expected.is_uint() ? expected.as_u64() : std::nullopt;
  return v && *v == size;
}

}  // namespace

Result<JsonObject> VerifiedInput::as_json() const {
  return JsonObject{{"path", KELVO_TRY(paths::path_string(path))}, {"bytes", bytes}, {"sha256", sha256}};
}

std::string VerifiedInput::debug_text() const {
  return "VerifiedInput { kind: " + quoted_debug(kind) + ", path: " + quoted_debug(os::path_to_utf8(path)) +
         ", bytes: " + std::to_string(bytes) + ", sha256: " + quoted_debug(sha256) + " }";
}

// The token is captured by copy, so the returned function does not depend on the caller's
// reference staying alive. Only failure matters: whatever family::verify returns on success is
// dropped.
DataCompatibilityVerifier execution_family_verifier(const kelvo_base::CancelToken& cancel) {
  return [cancel](const JsonObject& recipe, const InputPaths& paths) -> Status {
    KELVO_TRY(kelvo_catalog::family::verify(recipe, paths, "execution", cancel));
    return {};
  };
}

// Two queries are needed: status_follow looks through a link and sees the target's type, and
// attributes_nofollow tells whether the path itself is a link. A link to a regular file is
// therefore refused, as is a path that cannot be queried.
bool is_regular_file(const fs::path& path) {
  auto target = os::status_follow(path);
  if (!target || target->type != os::FileType::Regular) return false;
  auto self = os::attributes_nofollow(path);
  return self && !self->is_link;
}

// Goes from cheap to costly: link test, size, then digest, so a file of the wrong size is refused
// before a digest is asked for. The result carries the resolved path, not the one given.
Result<VerifiedInput> verify_input(std::string_view kind, const fs::path& path, const JsonObject& contract,
                                   hash_cache::HashCache& cache, const kelvo_base::CancelToken& cancel) {
  const fs::path given = paths::expanduser(path);
  const fs::path resolved = KELVO_TRY(paths::resolve(given));
  // The link test looks at the path as given: the resolved one has no links left in it.
  if (!content::is_regular_file(given)) {
    return fail(KelvoError::invalid(std::string(kind) + " input is not a regular file: " +
                                    KELVO_TRY(paths::path_string(resolved))));
  }
  const std::uint64_t size = KELVO_TRY(metadata_size(resolved));
  const JsonValue& expected_size = py::get(contract, "bytes");
  if (!size_matches(expected_size, size)) {
    return fail(KelvoError::make(ErrorKind::UnsupportedRevision, std::string(kind) + " size mismatch: expected " +
                                                                     py::py_str(expected_size) + ", got " +
                                                                     std::to_string(size)));
  }
  std::string digest = KELVO_TRY(cache.digest(resolved, cancel));
  // The contract may use capital letters; the digest from the cache is compared as it comes.
  const std::string expected = kelvo_base::unicode::lowercase(pyvalue::get_str(contract, "sha256"));
  if (expected != digest) {
    return fail(KelvoError::make(ErrorKind::UnsupportedRevision,
                                 std::string(kind) + " SHA-256 mismatch: expected " + expected + ", got " + digest));
  }
  return VerifiedInput{std::string(kind), resolved, size, std::move(digest)};
}

// Settles which contracts apply, checks the three inputs against them, then the optional pack, and
// saves the cache last. An error at an earlier step returns before the save, so digests computed
// until then are not stored by this call.
Result<VerifiedInputs> verify_sources(const JsonObject& recipe, const InputPaths& paths,
                                      hash_cache::HashCache& cache, const DataCompatibilityVerifier& verifier,
                                      const std::optional<HdUiPackRequest>& pack,
                                      const kelvo_base::CancelToken& cancel) {
  const JsonValue* inputs = recipe.find("inputs");
  if (!inputs || !inputs->is_object()) {
    return fail(KelvoError::invalid("revision recipe input contracts are malformed"));
  }
  // A copy, because the measured identities may take its place below while the recipe stays
  // unchanged.
  JsonObject contracts = *inputs->as_object();
  // The order fixes the indices of verified, which the return statement at the end uses by
  // position.
  const std::array<std::pair<std::string_view, const fs::path*>, 3> kinds{
      {{"code", &paths.code}, {"exheader", &paths.exheader}, {"romfs", &paths.romfs}}};

  const JsonValue* family = recipe.find("data_compatibility");
  if (family && !family->is_null()) {
    // The files' own identities; hashing them here through the cache means the checks below
    // ask the cache again and read nothing more.
    JsonObject measured;
    for (const auto& [kind, path] : kinds) {
      const std::uint64_t size = KELVO_TRY(metadata_size(*path));
      std::string digest = KELVO_TRY(cache.digest(*path, cancel));
      measured.insert_or_assign(std::string(kind), JsonObject{{"bytes", size}, {"sha256", std::move(digest)}});
    }
    // Files equal to the recipe's contracts skip the verifier; any difference needs its approval.
    if (!py::objects_eq(measured, contracts)) {
      if (!verifier) {
        return fail(KelvoError::make(ErrorKind::Internal, "data-compatibility verifier is not available"));
      }
      KELVO_TRY(verifier(recipe, paths));
      // Reached only once the verifier has accepted the files. The loop below then holds them to
      // their measured size and digest, and still applies the regular-file test.
      contracts = std::move(measured);
    }
  }

  std::array<VerifiedInput, 3> verified;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const auto& [kind, path] = kinds[i];
    const JsonValue* contract = contracts.find(kind);
    if (!contract || !contract->is_object()) {
      return fail(KelvoError::invalid("revision recipe has no " + std::string(kind) + " contract"));
    }
    verified[i] = KELVO_TRY(verify_input(kind, *path, *contract->as_object(), cache, cancel));
  }

  std::optional<VerifiedInput> pack_input;
  if (pack) {
    // Asking for a pack that the recipe has no contract for is an error; the request is not
    // silently ignored.
    if (!pack->contract) return fail(KelvoError::invalid("revision recipe does not support the HD UI texture pack"));
    const fs::path given = paths::expanduser(pack->archive);
    const fs::path resolved = KELVO_TRY(paths::resolve(given));
    if (!content::is_regular_file(given)) {
      return fail(KelvoError::invalid("HD UI texture pack archive is not a regular file: " +
                                      KELVO_TRY(paths::path_string(resolved))));
    }
    std::string digest = KELVO_TRY(cache.digest(resolved, cancel));
    // Unlike in verify_input, the contract's digest is not lower-cased, so it has to be in the
    // form the cache returns, and a mismatch is reported as ArtifactIntegrity, not
    // UnsupportedRevision.
    if (digest != pack->contract->sha256) {
      return fail(KelvoError::make(ErrorKind::ArtifactIntegrity, "HD UI texture pack archive SHA-256 mismatch: expected " +
                                                                     pack->contract->sha256 + ", got " + digest));
    }
    // Recorded in the result only; no contract size is compared for the pack.
    const std::uint64_t size = KELVO_TRY(metadata_size(resolved));
    pack_input = VerifiedInput{pack->contract->name, resolved, size, std::move(digest)};
  }

  // One save covers all the lookups above, and its failure fails the verification.
  KELVO_TRY(cache.save());
  return VerifiedInputs{std::move(verified[0]), std::move(verified[1]), std::move(verified[2]), std::move(pack_input)};
}

}  // namespace kelvo_prepare::content
