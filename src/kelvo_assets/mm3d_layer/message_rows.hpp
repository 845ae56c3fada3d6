#pragma once
// Helpers shared by the message compiler's sources; not part of the module's interface.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelvo_assets/mm3d_layer/mm3d_messages.hpp"

namespace kelvo_assets::mm3d_messages::rows {

// A message id in hexadecimal text: an optional "+", hexadecimal digits, at most ffff.
std::optional<std::uint16_t> parse_id(std::string_view text);
// An id as four lowercase hexadecimal digits, as the failure texts and the plan's keys write it.
std::string id_text(std::uint16_t id);
// The published 64-bit FNV-1a hash of the bytes as 16 lowercase hexadecimal digits.
std::string fnv_text(ByteView bytes);
// The language number of a mask: the index of its single bit.
unsigned language_number(std::uint32_t mask);
// The bytes padded with zero bytes up to `size` (unchanged when already as long).
Bytes padded(ByteView bytes, std::size_t size);
// Encodes edited tokens and decodes them again; a decode failure is returned as it is, a
// different token list gives `mismatch` (through bad).
kelvo_base::Result<Bytes> encode_checked(const Tokens& tokens, std::string_view mismatch);

// The rows of the reviewed price rules of a language specification that has "prices"; `owned`
// holds the ids that already own a row and gains the ids of these rows.
kelvo_base::Result<std::vector<kelvo_base::JsonObject>> reviewed_prices(const Archive& messages, std::uint32_t mask,
                                                                        const kelvo_base::JsonObject& spec,
                                                                        std::set<std::uint16_t>& owned);

}  // namespace kelvo_assets::mm3d_messages::rows
