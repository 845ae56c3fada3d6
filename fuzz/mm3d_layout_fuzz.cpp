// Any bytes to the other edition's layout archive code. The first byte's low bits choose the
// member name the transform is asked for. With its high bit clear the rest is the member and
// also the game's own action archive; with it set, a 16-bit length follows, then that many
// bytes of the own archive, then the member. Every reader runs on the member; whatever the
// transform returns must still read as an archive when the member was one, keep its size for a
// float table, come back byte for byte for an untouched name, and be left alone by a second
// restoration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <algorithm>
#include <iterator>

#include "kelvo_assets/mm3d_layer/mm3d_layout.hpp"

namespace layout = kelvo_assets::mm3d_layout;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr const char* kNames[] = {"Joker.Main.Play.gar", "Joker.Main.Play.SubMenu.gar", "Joker.Main.New.gar",
                                  "Joker.Main.gar", "Joker.gar", "Joker.mfpj"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> bytes(data + 1, size - 1);
  std::span<const std::uint8_t> own = bytes;
  if (data[0] & 0x80) {
    if (bytes.size() < 2) return 0;
    const std::size_t length = std::min<std::size_t>(bytes[0] | bytes[1] << 8, bytes.size() - 2);
    own = bytes.subspan(2, length);
    bytes = bytes.subspan(2 + length);
  }
  (void)layout::layout(bytes);
  const auto directory = layout::entries(bytes);
  if (directory)
    for (const auto& [name, entry] : *directory) {
      check(entry.start + entry.size <= bytes.size());
      (void)layout::layout(bytes.subspan(entry.start, entry.size));
    }
  const std::size_t choice = (data[0] & 0x7F) % std::size(kNames);
  const char* name = kNames[(data[0] & 0x7F) % std::size(kNames)];
  const auto out = layout::transform(name, bytes, own);
  if (!out) return 0;
  if (choice == 5) check(std::equal(out->begin(), out->end(), bytes.begin(), bytes.end()));
  if (choice <= 1) check(layout::entries(*out).has_value());
  if (choice >= 2) check(out->size() == bytes.size());
  if (choice == 0) {
    // Restored once, a second pass changes nothing.
    const auto again = layout::transform(name, *out, own);
    check(again.has_value() && *again == *out);
  }
  return 0;
}
