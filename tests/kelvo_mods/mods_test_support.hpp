#pragma once
// Shared by the mods tests: a small catalogued mod whose members and archive the tests write
// themselves, and looks into the folders the operations leave behind.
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

// Names in a folder (not recursive), sorted; empty when the folder does not exist.
std::vector<std::string> names_in(const std::filesystem::path& folder);

}  // namespace kelvo_mods_test
