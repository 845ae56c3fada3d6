// Any bytes to the other edition's message archive code. The first byte chooses: odd, the rest
// is one message for the decoder; even, the rest is an archive, read with the language mask it
// holds, every message decoded, and the archive repacked and compiled with a few edit rules.
// Whatever decodes must survive the bytes both ways; whatever is repacked must read back with
// the same messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kelvo_assets/mm3d_layer/mm3d_messages.hpp"
#include "kelvo_base/json.hpp"

namespace mm = kelvo_assets::mm3d_messages;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void exercise_message(mm::ByteView bytes) {
  const auto tokens = mm::decode(bytes);
  if (!tokens) return;
  check(!tokens->empty() && std::holds_alternative<mm::Control>(tokens->back()) &&
        std::get<mm::Control>(tokens->back()).code == mm::kTerminator);
  const mm::Bytes encoded = mm::encode(*tokens);
  check(encoded.size() <= bytes.size() && std::equal(encoded.begin(), encoded.end(), bytes.begin()));
  const auto again = mm::decode(encoded);
  check(again && *again == *tokens);
  for (std::size_t i = 1; i < tokens->size(); ++i) {
    check(!(std::holds_alternative<mm::Text>((*tokens)[i]) && std::holds_alternative<mm::Text>((*tokens)[i - 1])));
  }
  // Doubling prices keeps every control where it was.
  const auto priced = mm::price_tokens(*tokens, nullptr);
  if (priced) check(mm::flow(priced->tokens) == mm::flow(*tokens));
}

std::string id_text(std::uint16_t id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return {kDigits[id >> 12], kDigits[(id >> 8) & 15], kDigits[(id >> 4) & 15], kDigits[id & 15]};
}

void exercise_archive(mm::ByteView data) {
  const std::uint32_t mask = data.size() >= 16 ? *mm::dword(data, 12) : 16;
  const auto messages = mm::archive(data, mask);
  if (!messages) return;
  for (const auto& [id, message] : *messages) exercise_message(message.bytes);

  // Repacked without rows: the same messages, metadata and ids, in the same order.
  JsonObject spec{{"language_mask", JsonValue(mask)}, {"prices", JsonValue(JsonArray{})}};
  const auto repacked = mm::prepare(data, mask, JsonValue(spec), "");
  check(repacked.has_value() || repacked.error().message == "MM messages: invalid GMSG language/header");
  if (repacked) {
    const auto again = mm::archive(repacked->archive, mask);
    check(again && again->size() == messages->size());
    auto a = messages->begin();
    for (auto b = again->begin(); b != again->end(); ++a, ++b) {
      check(a->first == b->first && a->second.metadata == b->second.metadata);
      check(std::equal(a->second.bytes.begin(), a->second.bytes.end(), b->second.bytes.begin(), b->second.bytes.end()));
    }
  }

  // A section rule and a planned price for the first messages; the prepared archive, when
  // there is one, must read back and hold every row's variants at their padded size.
  JsonArray edits;
  const std::uint16_t first = messages->begin()->first;
  edits.push_back(JsonValue(JsonObject{{"id", JsonValue(id_text(first))}, {"section", JsonValue(0)},
                                       {"text", JsonValue("New {A}\ntext {Color:2}")}}));
  JsonObject edit_spec{{"language_masks", JsonValue(JsonArray{JsonValue(mask)})}, {"edits", JsonValue(edits)}};
  std::string plan = R"({"metadata_ids": [], "literal_ids": [)";
  if (messages->size() > 1) plan += "\"" + id_text(std::next(messages->begin())->first) + "\"";
  plan += R"(], "special_literals": {}, "exempt_ids": []})";
  const auto prepared = mm::prepare(data, mask, JsonValue(edit_spec), plan);
  if (prepared) {
    const auto again = mm::archive(prepared->archive, mask);
    check(again.has_value());
    for (const JsonObject& row : prepared->rows) {
      const auto original = mm::unhex(row.find("original"));
      const auto edited = mm::unhex(row.find("edited"));
      const auto id = mm::number(row.find("id"), 0xFFFF);
      check(original && edited && id && original->size() == edited->size());
      const mm::ByteView held = again->at(static_cast<std::uint16_t>(*id)).bytes;
      check(std::equal(held.begin(), held.end(), original->begin(), original->end()));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const mm::ByteView rest(data + 1, size - 1);
  if (data[0] & 1) {
    exercise_message(rest);
  } else {
    exercise_archive(rest);
  }
  return 0;
}
