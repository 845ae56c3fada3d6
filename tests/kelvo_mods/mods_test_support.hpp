#pragma once
// Shared by the mods tests: a small catalogued mod whose members and archive the tests write
// themselves, and looks into the folders the operations leave behind.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kelvo_mods/archive.hpp"
#include "kelvo_mods/catalog.hpp"

namespace kelvo_mods_test {

std::string sha256_of(const std::string& bytes);

// A mod like the built-in one, with its members replaced by these (path, content) pairs and
// its title, version and page set to short test values.
kelvo_mods::catalog::RomFsMod small_mod(const std::vector<std::pair<std::string, std::string>>& members);

// A contract for an archive of these bytes under this name.
kelvo_mods::archive::ArchiveContract contract_for(const kelvo_mods::catalog::CataloguedArchive& archive,
                                                  const std::string& name, const std::string& bytes);

// Writes the file, creating its folders first.
void put_file(const std::filesystem::path& path, const std::string& bytes);
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);

// A ustar archive, which both bsdtar and the fake tool (tests/fakes/fake_runtime.cpp, step
// "untar") read. Type '0' is a file, '2' a symbolic link to `link`, '5' a folder.
struct TarEntry {
  TarEntry(std::string n, std::string c, char t = '0', std::string l = {})
      : name(std::move(n)), content(std::move(c)), type(t), link(std::move(l)) {}
  std::string name;
  std::string content;
  char type = '0';
  std::string link;
};
std::string ustar(const std::vector<TarEntry>& entries);

// Names in a folder (not recursive), sorted; empty when the folder does not exist.
std::vector<std::string> names_in(const std::filesystem::path& folder);

}  // namespace kelvo_mods_test
