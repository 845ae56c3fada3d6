// Writes seeds for backup_open_fuzz: a whole backup of the fixtures' ZIP writer with a folder
// unit and a file unit, and copies with an extra member, a member stored as a link and a
// member whose bytes differ from its manifest.
// Usage: make_backup_seeds FOLDER (creates FOLDER/backup).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/zip_builder.hpp"
#include "kelvo_base/hashing.hpp"

// Builds one table of files, turns it into both the manifest's entries and the ZIP members, and
// then writes the whole backup and three copies. Each copy departs from the whole backup in one
// place, so a seed leads to one rule of the reader. The copies are taken after the manifest is
// complete, which is why their manifest still describes the unaltered files.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_backup_seeds FOLDER\n");
    return 2;
  }
  namespace zf = kelvo_fixtures::zipfix;
  const std::filesystem::path folder = std::filesystem::path(argv[1]) / "backup";
  std::filesystem::create_directories(folder);
  struct File {
    std::string unit, path, data;
  };
  const std::vector<File> files = {{"save_data", "slot1/a.sav", "first save"},
                                   {"save_data", "slot2/b.sav", std::string(2000, 'b')},
                                   {"runtime_config", "", "{}"}};
  std::string entries;
  std::vector<zf::ZipMember> members;
  for (const File& file : files) {
    if (!entries.empty()) entries += ", ";
    entries += "{\"unit\": \"" + file.unit + "\", \"path\": \"" + file.path + "\", \"size\": " +
               std::to_string(file.data.size()) + ", \"sha256\": \"" + kelvo_base::hashing::sha256_hex(file.data) +
               "\"}";
    zf::ZipMember member;
    // An empty path means the unit is itself the file: runtime_config becomes
    // "files/runtime_config", while the first save becomes "files/save_data/slot1/a.sav".
    member.name = "files/" + file.unit + (file.path.empty() ? "" : "/" + file.path);
    member.data = file.data;
    // Only the 2000-byte save passes this limit, so one archive holds both deflated and plain
    // members.
    member.deflate = file.data.size() > 100;
    members.push_back(member);
  }
  zf::ZipMember manifest;
  manifest.name = "manifest.json";
  manifest.deflate = true;
  manifest.data =
      "{\"format\": \"ostrelin_backup_v1\", \"schema\": 1, \"created\": \"2026-12-14T10:00:00Z\", "
      "\"engine_version\": \"0.1.0\", \"package_version\": null, \"game\": \"dir3o\", \"recipe\": \"dir3o-usa\", "
      "\"platform\": \"linux_portable\", \"units\": [{\"name\": \"save_data\", \"kind\": \"directory\", "
      "\"category\": \"saves\", \"origin\": \"default\", \"managed\": true, \"source\": \"/d/saves\"}, "
      "{\"name\": \"runtime_config\", \"kind\": \"file\", \"category\": \"settings\", \"origin\": \"default\", "
      "\"source\": \"/d/c.json\"}], \"entries\": [" +
      entries + "]}";
  // The manifest goes last, so index 0 stays the first save, which the link and changed copies
  // rely on.
  members.push_back(manifest);

  auto extra = members;
  zf::ZipMember stray;
  stray.name = "files/save_data/../stray";
  stray.data = "x";
  // No manifest entry lists this member, and its name also climbs out of the unit's folder with
  // "..".
  extra.insert(extra.begin(), stray);
  auto link = members;
  // The upper 16 bits hold the Unix mode; octal 0120777 is a symbolic link with all permissions.
  link[0].external_attributes = 0120777u << 16;
  auto changed = members;
  // "First save" is still 10 bytes long, so the size in the manifest matches and only the SHA-256
  // differs.
  changed[0].data[0] = 'F';

  const std::vector<std::pair<std::string, std::string>> seeds = {
      {"whole.zip", zf::build_zip(members).bytes},
      {"extra.zip", zf::build_zip(extra).bytes},
      {"link.zip", zf::build_zip(link).bytes},
      {"changed.zip", zf::build_zip(changed).bytes},
  };
  for (const auto& [name, bytes] : seeds) {
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "make_backup_seeds: cannot write %s\n", name.c_str());
      return 1;
    }
  }
  return 0;
}
