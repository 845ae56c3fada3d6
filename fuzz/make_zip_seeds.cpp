// Writes seeds for zip_reader_fuzz: small archives of the fixtures' ZIP writer with stored,
// deflated and ZIP64 entries, folders, a link, a comment and the ZIP64 end records.
// Usage: make_zip_seeds FOLDER (creates FOLDER/zip).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/zip_builder.hpp"

// Builds five archives in memory and writes them as seed-0.zip to seed-4.zip, from an empty one up
// to one with ZIP64 records. The third and fourth hold the same members and differ only in the
// archive comment. Without exactly one argument it prints the usage and returns 2.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_zip_seeds FOLDER\n");
    return 2;
  }
  namespace zf = kelvo_fixtures::zipfix;
  const std::filesystem::path folder = std::filesystem::path(argv[1]) / "zip";
  std::filesystem::create_directories(folder);
  // Sets no attributes, so folder and link modes are filled in afterwards.
  auto member = [](std::string name, std::string data, bool deflate) {
    zf::ZipMember m;
    m.name = std::move(name);
    m.data = std::move(data);
    m.deflate = deflate;
    return m;
  };
  // The last name climbs out of the folder with "..", so a reader meets a path that leaves the
  // archive's root.
  std::vector<zf::ZipMember> mixed = {member("top/", "", false), member("top/a.txt", "stored text", false),
                                      member("top/b.bin", std::string(3000, 'b') + "tail", true),
                                      member("top/link", "a.txt", false), member("../up.txt", "up", true)};
  // Indexes 0 and 3 are top/ and top/link; reordering the list would put these modes on other
  // members.
  mixed[0].external_attributes = 040755u << 16;
  mixed[3].external_attributes = 0120777u << 16;
  std::vector<zf::ZipMember> wide = {member("z64.bin", std::string(500, 'z'), true), member("s.txt", "s", false)};
  // Asks for the ZIP64 form although 500 bytes would fit the ordinary 32-bit fields, which keeps
  // the seed small.
  wide[0].zip64 = true;
  const std::vector<std::string> seeds = {
      zf::build_zip({}).bytes,
      zf::build_zip({member("one.txt", "one", false)}).bytes,
      zf::build_zip(mixed).bytes,
      zf::build_zip(mixed, "a comment").bytes,
      zf::build_zip(wide, "", true).bytes,
  };
  int n = 0;
  for (const auto& seed : seeds) {
    std::ofstream out(folder / ("seed-" + std::to_string(n++) + ".zip"), std::ios::binary);
    out.write(seed.data(), static_cast<std::streamsize>(seed.size()));
  }
  return 0;
}
