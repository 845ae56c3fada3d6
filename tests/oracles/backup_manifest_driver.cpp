// Writes backup manifests for backup_manifest_oracle.py. Reads manifests from standard input,
// one record per line with every text as "x" and its UTF-8 in hexadecimal ("-" for none):
//   M <created> <engine_version> <package_version> <game> <recipe> <platform code>
//   U <name> <kind code> <category> <origin> <managed 0|1> <source>
//   E <unit> <path> <size in decimal> <sha256>
//   END
// and answers each manifest with three lines: "D " and the hex of its document's file form,
// "S " and the hex of its summary's file form, "R ok" when the document reads back to the
// same document, else "R " and the hex of the refusal.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_core/data/backup_manifest.hpp"

namespace {

std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 1; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

std::optional<std::string> optional_unhex(const std::string& text) {
  if (text == "-") return std::nullopt;
  return unhex(text);
}

std::string hex_of(const std::string& bytes) {
  return kelvo_base::hashing::hex(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

int main() {
  namespace backup = kelvo_core::backup;
  backup::Manifest m;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream in(line);
    std::string tag;
    in >> tag;
    if (tag == "M") {
      std::string created, engine, package, game, recipe, platform;
      in >> created >> engine >> package >> game >> recipe >> platform;
      m = backup::Manifest{};
      m.created = unhex(created);
      m.engine_version = unhex(engine);
      m.package_version = optional_unhex(package);
      m.game = unhex(game);
      m.recipe = optional_unhex(recipe);
      m.platform = *backup::platform_from_code(platform);
    } else if (tag == "U") {
      std::string name, kind, category, origin, managed, source;
      in >> name >> kind >> category >> origin >> managed >> source;
      m.units.push_back({unhex(name), *backup::unit_kind_from_code(kind), unhex(category), unhex(origin),
                         managed == "1", unhex(source)});
    } else if (tag == "E") {
      std::string unit, path, size, sha256;
      in >> unit >> path >> size >> sha256;
      m.entries.push_back({unhex(unit), unhex(path), std::stoull(size), sha256});
    } else if (tag == "END") {
      const std::string document = kelvo_base::legacy_json::pretty_file_bytes(m.to_value());
      std::cout << "D " << hex_of(document) << "\n";
      std::cout << "S " << hex_of(kelvo_base::legacy_json::pretty_file_bytes(m.summary())) << "\n";
      auto back = backup::parse_manifest(document, m.game, std::nullopt);
      if (!back) {
        std::cout << "R " << hex_of(back.error().message) << "\n";
      } else if (kelvo_base::legacy_json::pretty_file_bytes(back->to_value()) != document) {
        std::cout << "R " << hex_of("read back differently") << "\n";
      } else {
        std::cout << "R ok\n";
      }
    }
  }
  return 0;
}
