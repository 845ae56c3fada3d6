// The message archive of the prepared layer: the native messages laid out afresh in table
// order, each edited one in an allocation large enough for its native and its edited variant,
// and the edit rows padded to those allocations.
#include <algorithm>
#include <map>
#include <utility>

#include "kelvo_assets/mm3d_layer/message_rows.hpp"
#include "kelvo_assets/mm3d_layer/mm3d_messages.hpp"
#include "kelvo_base/hashing.hpp"

namespace kelvo_assets::mm3d_messages {

using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::Result;

namespace {

// Rebuilds the message archive so that each message's allocation can hold either of its variants.
// Rows from compile_inner, plus planned prices where the specification has none of its own, are
// indexed by message id; then the messages are written one after another behind a copy of the
// native header and table, whose offsets and sizes are patched in place as 32-bit little-endian
// values. The archive keeps the native wording, while edited wording lives only in the rows.
void put_archive_u32(Bytes& out, std::size_t at, std::uint64_t value) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

Result<PreparedMessages> prepare(ByteView native, std::uint32_t mask, const JsonValue& spec) {
  return prepare(native, mask, spec, embedded_price_plan());
}

Result<PreparedMessages> prepare(ByteView native, std::uint32_t mask, const JsonValue& spec,
                                 std::string_view plan_text) {
  PreparedMessages prepared;
  prepared.rows = KELVO_TRY(compile_inner(native, mask, spec));
  // The object can be used without a check because compile_inner has already refused a
  // specification that is not one.
  if (!spec.as_object()->contains("prices")) {
    std::vector<JsonObject> planned = KELVO_TRY(planned_prices(native, mask, plan_text));
    std::move(planned.begin(), planned.end(), std::back_inserter(prepared.rows));
  }
  // The map points into prepared.rows, so no row may be added or removed from here on.
  std::map<std::uint16_t, JsonObject*> owners;
  for (JsonObject& row : prepared.rows) {
    const auto id = static_cast<std::uint16_t>(KELVO_TRY(number(row.find("id"), 0xFFFF)));
    // A message can have one row only, since a second would compete for the same allocation.
    if (!owners.emplace(id, &row).second) return std::unexpected(bad("overlapping dialogue/price owner"));
  }

  const Archive messages = KELVO_TRY(archive(native, mask));
  Bytes& out = prepared.archive;
  const std::size_t table_end = kHeaderBytes + kEntryBytes * messages.size();
  out.reserve(native.size());
  out.assign(native.begin(), native.begin() + static_cast<std::ptrdiff_t>(table_end));
  std::size_t entry = 0;
  for (const auto& [id, message] : messages) {
    // Messages start at even offsets: after an end at 101, one zero byte moves the next start to
    // 102.
    if (out.size() % 2 != 0) out.push_back(0);
    const std::size_t offset = out.size();
    std::size_t size = message.bytes.size();
    if (const auto owner = owners.find(id); owner != owners.end()) {
      JsonObject& row = *owner->second;
      const Bytes edited = KELVO_TRY(unhex(row.find("edited")));
      // Both variants get the larger size: 40 native and 48 edited bytes give two 48-byte texts,
      // and the hashes are taken again over those.
      size = std::max(size, edited.size());
      const Bytes original_padded = rows::padded(message.bytes, size);
      const Bytes edited_padded = rows::padded(edited, size);
      row.insert_or_assign("original", JsonValue(kelvo_base::hashing::hex(original_padded)));
      row.insert_or_assign("edited", JsonValue(kelvo_base::hashing::hex(edited_padded)));
      row.insert_or_assign("original_hash", JsonValue(rows::fnv_text(original_padded)));
      row.insert_or_assign("edited_hash", JsonValue(rows::fnv_text(edited_padded)));
    }
    // The entry number simply counts the loop, so messages must be visited in the order of the
    // table.
    const std::size_t entry_at = kHeaderBytes + kEntryBytes * entry++;
    put_archive_u32(out, entry_at + 12, offset);
    put_archive_u32(out, entry_at + 16, size);
    out.insert(out.end(), message.bytes.begin(), message.bytes.end());
    // Zeros fill the rest of the allocation when the edited variant is the longer one.
    out.resize(offset + size, 0);
  }
  // Parsing the finished archive again checks the new offsets and sizes before anything is
  // returned.
  KELVO_TRY(archive(out, mask));
  return prepared;
}

}  // namespace kelvo_assets::mm3d_messages
