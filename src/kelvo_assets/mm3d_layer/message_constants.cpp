// The publisher's message data this build carries: the price plan, the default reviewed
// dialogue specification and the interface layer's generator text. The build settings
// KELVO_MM3D_PRICE_PLAN_FILE, KELVO_MM3D_MESSAGE_SPECS_FILE and KELVO_MM3D_GENERATOR_FILE name the documents that ship with the package; CMake passes
// their bytes here as hexadecimal text. Without them all three are empty: an empty plan does not
// parse, so nothing is planned, and no default dialogue exists.
#include <string>
#include <string_view>

#include "kelvo_assets/mm3d_layer/mm3d_messages.hpp"
#include "kelvo_assets/mm3d_ui.hpp"

#ifndef KELVO_MM3D_PRICE_PLAN_HEX
#define KELVO_MM3D_PRICE_PLAN_HEX ""
#endif
#ifndef KELVO_MM3D_MESSAGE_SPECS_HEX
#define KELVO_MM3D_MESSAGE_SPECS_HEX ""
#endif
#ifndef KELVO_MM3D_GENERATOR_HEX
#define KELVO_MM3D_GENERATOR_HEX ""
#endif

namespace kelvo_assets::mm3d_messages {
namespace {

int message_constant_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::string message_constant_bytes(std::string_view hex) {
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(message_constant_digit(hex[i]) * 16 + message_constant_digit(hex[i + 1]));
  return bytes;
}

}  // namespace

std::string_view embedded_price_plan() {
  static const std::string plan = message_constant_bytes(KELVO_MM3D_PRICE_PLAN_HEX);
  return plan;
}

std::string_view default_message_specs() {
  static const std::string specs = message_constant_bytes(KELVO_MM3D_MESSAGE_SPECS_HEX);
  return specs;
}

}  // namespace kelvo_assets::mm3d_messages

namespace kelvo_assets::mm3d_ui {

std::string_view embedded_generator_text() {
  static const std::string text = mm3d_messages::message_constant_bytes(KELVO_MM3D_GENERATOR_HEX);
  return text;
}

}  // namespace kelvo_assets::mm3d_ui
