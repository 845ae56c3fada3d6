#pragma once
// Shared by the message archive tests: tokens written briefly, archives built from token lists
// by the fixtures' writer, and the module's error texts.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/gmsg.hpp"
#include "kelvo_assets/mm3d_layer/mm3d_messages.hpp"

namespace gmsg_test {

namespace mm = kelvo_assets::mm3d_messages;
namespace gx = kelvo_fixtures::gmsg;

inline mm::Token T(std::string text) { return mm::Text{std::move(text)}; }
inline mm::Token C(std::uint16_t code, mm::Bytes arguments = {}) { return mm::Control{code, std::move(arguments)}; }
inline mm::Token icon(std::uint16_t n) { return C(mm::kIcon, {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)}); }
inline mm::Token colour(std::uint16_t n) {
  return C(mm::kColour, {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)});
}

inline std::string messages_error(std::string_view text) { return "MM messages: " + std::string(text); }

struct NativeMessage {
  std::uint16_t id;
  mm::Tokens tokens;
  std::uint32_t metadata = 0;
  std::size_t padding = 0;  // zero bytes after the message in its allocation
};

inline gx::Bytes allocation_of(const NativeMessage& m) {
  gx::Bytes bytes = mm::encode(m.tokens);
  bytes.resize(bytes.size() + m.padding, 0);
  return bytes;
}

// An archive of the messages in the given order, with `gap` filler bytes before each one.
inline gx::Bytes archive_of(std::uint32_t mask, const std::vector<NativeMessage>& messages, std::size_t gap = 0) {
  gx::Archive spec;
  spec.mask = mask;
  spec.gap = gap;
  for (const NativeMessage& m : messages) {
    gx::Entry e;
    e.id = m.id;
    e.metadata = m.metadata;
    e.allocation = allocation_of(m);
    spec.entries.push_back(std::move(e));
  }
  return gx::build(spec);
}

}  // namespace gmsg_test
