#include "mods_test_support.hpp"

#include <algorithm>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_mods_test {

std::string sha256_of(const std::string& bytes) { return kelvo_base::hashing::sha256_hex(std::string_view(bytes)); }

kelvo_mods::catalog::RomFsMod small_mod(const std::vector<std::pair<std::string, std::string>>& members) {
  kelvo_mods::catalog::PublisherValues values;
  values.author = "tester";
  values.page = "https://mods.example/page";
  auto mod = kelvo_mods::catalog::RomFsMod::vanilla_plus_link(values);
  mod.members.clear();
  for (const auto& [path, content] : members) {
    mod.members.push_back(kelvo_mods::catalog::Member::make(path, content.size(), sha256_of(content)));
  }
  return mod;
}

kelvo_mods::archive::ArchiveContract contract_for(const kelvo_mods::catalog::CataloguedArchive& archive,
                                                  const std::string& name, const std::string& bytes) {
  return {archive.archive_kind(), name, sha256_of(bytes), bytes.size()};
}

void put_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  kelvo_test::write_file(path, bytes);
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    out.push_back(kelvo_base::os::path_to_utf8(it->path().filename()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kelvo_mods_test
