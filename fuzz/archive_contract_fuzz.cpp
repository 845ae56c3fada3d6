// libFuzzer target: any bytes as a recipes document, read for the archive contract of both
// catalogued archives. The reader never crashes, gives the same answer twice, and a contract it
// returns has a name that is one plain path component and a digest without capitals.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_mods/archive.hpp"
#include "kelvo_mods/catalog.hpp"

namespace {

void check(const kelvo_base::JsonValue& recipes, const kelvo_mods::catalog::CataloguedArchive& archive) {
  const auto first = kelvo_mods::archive::archive_contract(recipes, archive);
  const auto second = kelvo_mods::archive::archive_contract(recipes, archive);
  if (first.has_value() != second.has_value()) std::abort();
  if (!first) {
    if (first.error().message != second.error().message || first.error().message.empty()) std::abort();
    return;
  }
  if (*first != *second) std::abort();
  if (!first->has_value()) return;
  const auto& contract = **first;
  if (contract.archive_kind != archive.archive_kind()) std::abort();
  const std::string_view name = contract.name;
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\:\0", 4)) != name.npos) {
    std::abort();
  }
  for (char c : contract.sha256) {
    if (c >= 'A' && c <= 'Z') std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto mod = kelvo_mods::catalog::RomFsMod::vanilla_plus_link();
  static const auto pack = kelvo_mods::catalog::UiTexturePack::vanilla_ui_hud();
  auto parsed = kelvo_base::legacy_json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  check(parsed->value, mod);
  check(parsed->value, pack);
  return 0;
}
