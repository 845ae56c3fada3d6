// Writes update journals and results for update_journal_oracle.py. Reads one case per line:
//   C <journal document> <next state> <result status> <result error>
// where the document and the error are "x" and their UTF-8 in hexadecimal ("-" for no error).
// For each case it creates the journal in a folder of its own, advances it to the next state,
// builds and writes the journal-built result, and answers four lines: "J " and the hex of the
// created journal file, "A " and the hex of the advanced one, "R " and the hex of the result
// file, and "E " and the hex of the file form of the parsed changes ("E -" when refused).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/installation/update_gate.hpp"
#include "kelvo_core/update/update_journal.hpp"
#include "kelvo_core/update/update_result.hpp"
#include "support/remove_all.hpp"

namespace {

std::string journal_driver_unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 1; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

std::string journal_driver_hex(const std::string& bytes) {
  return kelvo_base::hashing::hex(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string journal_driver_read(const std::filesystem::path& p) {
  auto bytes = kelvo_base::os::File::open_read(p);
  std::string out;
  if (!bytes) return out;
  char buffer[65536];
  for (;;) {
    auto n = bytes->read(buffer, sizeof buffer);
    if (!n || *n == 0) break;
    out.append(buffer, *n);
  }
  return out;
}

int fail_with(const std::string& why) {
  std::cerr << why << "\n";
  return 2;
}

}  // namespace

int main() {
  namespace journal = kelvo_core::update_journal;
  namespace fs = std::filesystem;
  const fs::path root =
      fs::temp_directory_path() / ("kelvo-journal-oracle-" + std::to_string(kelvo_base::os::current_pid()));
  fs::create_directories(kelvo_core::update_gate::update_directory(root));
  int code = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream in(line);
    std::string tag, document, state, status, error;
    in >> tag >> document >> state >> status >> error;
    if (tag != "C") continue;
    auto object = kelvo_base::legacy_json::load_object(journal_driver_unhex(document));
    if (!object) {
      code = fail_with("the oracle sent a document that does not parse: " + object.error());
      break;
    }
    fs::remove(kelvo_core::update_gate::journal_path(root));
    auto created = journal::Journal::create(root, std::move(*object));
    if (!created) {
      code = fail_with("create: " + created.error().message);
      break;
    }
    std::cout << "J " << journal_driver_hex(journal_driver_read(created->path())) << "\n";
    auto advanced = created->advance(state);
    if (!advanced) {
      code = fail_with("advance: " + advanced.error().message);
      break;
    }
    std::cout << "A " << journal_driver_hex(journal_driver_read(created->path())) << "\n";
    const std::optional<std::string> reason =
        error == "-" ? std::nullopt : std::optional<std::string>(journal_driver_unhex(error));
    auto written = kelvo_core::update::write_result(root, journal::result_value(*created, status, reason));
    if (!written) {
      code = fail_with("write_result: " + written.error().message);
      break;
    }
    std::cout << "R " << journal_driver_hex(journal_driver_read(journal::result_path(root))) << "\n";
    auto entries = created->entries();
    if (!entries) {
      std::cout << "E -\n";
    } else {
      kelvo_base::JsonArray values;
      for (const journal::Entry& e : *entries) values.push_back(e.to_value());
      std::cout << "E " << journal_driver_hex(kelvo_base::legacy_json::pretty_file_bytes(kelvo_base::JsonValue(values)))
                << "\n";
    }
  }
  std::error_code ignored;
  kelvo_test::remove_all(root, ignored);
  return code;
}
