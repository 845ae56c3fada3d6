/*
 * Checks a COPY program, a list of [offset, length] pairs, and runs it to build one file out of
 * ranges of another. validate_program settles the arithmetic without touching data, apply_program
 * adds the digest checks of input and output in memory, and normalize_file wraps both with the
 * file rules. The copying loop has no bounds checks of its own: it relies on the validated ranges
 * and on the input having exactly the declared size.
 */
#include "kelvo_catalog/copy_adapter.hpp"

#include <system_error>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/read_exactly.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_catalog/path_safety.hpp"

namespace kelvo_catalog::copy_adapter {

using kelvo_base::fail;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;
namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace pyvalue = kelvo_base::pyvalue;

namespace {

using Wide = __int128;

auto refuse(const char* message) { return fail(KelvoError::invalid(message)); }

// An integer of the document as an exact value; floats and everything else give none.
std::optional<Wide> exact_integer(const JsonValue& v) {
  // Both 64-bit ranges fit into 128 bits, so a negative offset stays negative instead of wrapping,
  // and callers can bound it with plain comparisons.
  if (auto u = v.as_u64(); u && v.is_uint()) return static_cast<Wide>(*u);
  if (auto i = v.as_i64(); i && v.is_neg_int()) return static_cast<Wide>(*i);
  return std::nullopt;
}

// Gives the size only when the whole identity is valid, so an empty result covers a wrong shape, a
// size outside 1 to 16777216 and a malformed digest alike.
std::optional<std::uint64_t> identity_bytes(const JsonValue& v) {
  const auto* o = v.as_object();
  if (o == nullptr || !pyvalue::has_keys(*o, {"bytes", "sha256"})) return std::nullopt;
  const auto n = exact_integer(*o->find("bytes"));
  if (!n || *n < 1 || *n > static_cast<Wide>(kMaxFileBytes)) return std::nullopt;
  if (!pyvalue::is_hex_digest(*o->find("sha256"))) return std::nullopt;
  return static_cast<std::uint64_t>(*n);
}

}  // namespace

// Ranges may overlap, repeat and come in any order, and source bytes may stay unused. With a
// source of 10 bytes and a canonical size of 6, [[4,4],[0,2]] brings the total to 4 and then 6 and
// passes; its output is source bytes 4 to 7 followed by 0 and 1.
Status validate_program(const JsonValue& program) {
  const auto* o = program.as_object();
  if (o == nullptr || !pyvalue::has_keys(*o, {"format", "source", "canonical", "copies"}) ||
      o->find("format")->as_string() == nullptr ||
      *o->find("format")->as_string() != "ostrelin_input_copy_adapter_v1")
    return refuse("invalid COPY-only normalization format");
  const auto source_bytes = identity_bytes(*o->find("source"));
  if (!source_bytes) return refuse("invalid normalization identity");
  const auto canonical_bytes = identity_bytes(*o->find("canonical"));
  if (!canonical_bytes) return refuse("invalid normalization identity");
  const auto* copies = o->find("copies")->as_array();
  if (copies == nullptr || copies->empty() || copies->size() > kMaxOperations)
    return refuse("invalid normalization operation list");
  Wide total = 0;
  for (const auto& op : *copies) {
    const auto* pair = op.as_array();
    if (pair == nullptr || pair->size() != 2) return refuse("invalid COPY operation");
    const auto offset = exact_integer((*pair)[0]);
    const auto length = exact_integer((*pair)[1]);
    if (!offset || !length) return refuse("invalid COPY operation");
    // The sums are made in 128 bits. Offset 18446744073709551615 with length 1 gives 2^64 and is
    // refused, where 64-bit arithmetic would wrap to 0 and pass.
    if (*offset < 0 || *length < 1 || *offset + *length > static_cast<Wide>(*source_bytes) ||
        total + *length > static_cast<Wide>(*canonical_bytes))
      return refuse("COPY operation exceeds input or output bounds");
    total += *length;
  }
  // The loop bounds the total only from above. A canonical size of 6 with the single copy [0,4]
  // gets through it with a total of 4 and is refused here.
  if (total != static_cast<Wide>(*canonical_bytes)) return refuse("incomplete normalization output");
  return {};
}

JsonObject identity(std::span<const std::uint8_t> bytes) {
  JsonObject o;
  o.insert_or_assign("bytes", JsonValue(static_cast<unsigned long long>(bytes.size())));
  o.insert_or_assign("sha256", JsonValue(kelvo_base::hashing::sha256_hex(bytes)));
  return o;
}

// Validates again even if the caller already did, because the loop below indexes the input on the
// strength of those rules.
Result<std::vector<std::uint8_t>> apply_program(std::span<const std::uint8_t> input, const JsonValue& program) {
  KELVO_TRY(validate_program(program));
  const auto& o = *program.as_object();
  // Besides the digest, this makes input.size() equal to the source size against which the ranges
  // were checked. Without it a shorter input would be read past its end.
  if (!pyvalue::py_eq(JsonValue(identity(input)), *o.find("source")))
    return refuse("normalization source identity mismatch");
  std::vector<std::uint8_t> output;
  // Validation proved that the copies add up to exactly this size, so the buffer never has to
  // grow.
  output.reserve(static_cast<std::size_t>(*o.find("canonical")->as_object()->find("bytes")->as_u64()));
  for (const auto& op : *o.find("copies")->as_array()) {
    const auto offset = static_cast<std::size_t>(*(*op.as_array())[0].as_u64());
    const auto length = static_cast<std::size_t>(*(*op.as_array())[1].as_u64());
    output.insert(output.end(), input.begin() + offset, input.begin() + offset + length);
  }
  // The length is already right by construction, so it is the digest that shows whether the ranges
  // produced the intended bytes.
  if (!pyvalue::py_eq(JsonValue(identity(output)), *o.find("canonical")))
    return refuse("canonical output identity mismatch");
  return output;
}

// The output is written only after both digests have matched, so a refused source or program
// leaves no output file. The identity returned is that of the bytes in memory; the written file is
// not read back.
Result<JsonObject> normalize_file(const fs::path& source, const fs::path& output, const JsonValue& program) {
  {
    auto attributes = os::attributes_nofollow(source);
    std::error_code ec;
    const auto size = attributes ? fs::file_size(source, ec) : 0;
    if (!attributes || attributes->is_directory || attributes->is_link || ec || size > kMaxFileBytes)
      return refuse("invalid normalization source file");
  }
  // Compares resolved paths, so a different spelling of the source path is also recognised as the
  // source.
  if (paths::same_path(paths::resolve(source), paths::resolve(output)))
    return refuse("normalization requires a new output path");
  {
    // Anything already there, a link to anything included, is never replaced.
    std::error_code ec;
    if (fs::exists(output, ec)) return refuse("normalization requires a new output path");
  }

  // The source is read through one handle that refuses a link put in its place meanwhile,
  // and never beyond the limit, whatever it has grown to.
  const auto cannot_read = [&](os::OsError e) {
    return KelvoError::io("Cannot read " + os::path_to_utf8(source), std::move(e));
  };
  auto file = os::File::open_read_nofollow(source);
  if (!file) return fail(cannot_read(std::move(file).error()));
  // The extra byte tells a file at the limit from a longer one: 16777216 bytes read is accepted,
  // 16777217 is refused.
  std::vector<std::uint8_t> input(kMaxFileBytes + 1);
  auto have = os::read_exactly(*file, input.data(), input.size());
  if (!have) return fail(cannot_read(std::move(have).error()));
  file->close();
  if (*have > kMaxFileBytes) return refuse("invalid normalization source file");
  // Cuts off the unused zero bytes of the buffer, which would otherwise count towards the size and
  // digest of the input.
  input.resize(*have);

  auto bytes = KELVO_TRY(apply_program(input, program));
  KELVO_TRY(kelvo_base::fsutil::atomic_write_bytes(
      output, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  return identity(bytes);
}

}  // namespace kelvo_catalog::copy_adapter
