// Writes seeds for update_package_fuzz: package archives of the fixtures' ZIP writer with an
// unsigned manifest that lists their files (in "docs" or at the root), one with a signature file
// naming the fuzz target's key, one with an unlisted member, one with a member of another size,
// and refused ones (a link, an encrypted member, two package folders, a name given twice).
// Usage: make_update_package_seeds FOLDER (creates FOLDER/update_package).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fixtures/zip_builder.hpp"
#include "kelvo_base/hashing.hpp"

namespace {

namespace zf = kelvo_fixtures::zipfix;

// Lists each file with the digest and size of the content passed in, in the map's path order.
// Paths go into the JSON unescaped, so they must hold no quotes or backslashes. The manifest can't
// list itself, because its text has to exist before it is added to a package.
std::string seed_manifest(const std::map<std::string, std::string>& files) {
  std::string list;
  for (const auto& [path, content] : files) {
    // Puts the comma before every entry but the first, so the array has no trailing one.
    if (!list.empty()) list += ", ";
    list += "{\"path\": \"" + path + "\", \"role\": \"doc\", \"sha256\": \"" +
            kelvo_base::hashing::sha256_hex(content) + "\", \"bytes\": " + std::to_string(content.size()) + "}";
  }
  return "{\"format\": \"ostrelin_public_release_manifest_v1\", \"release\": {\"version\": \"1.1.0\", \"target\": "
         "\"x86_64-w64-windows-gnu\"}, \"files\": [" +
         list + "]}";
}

// Makes one archive member. Empty data is stored even when deflate is asked for, and a name ending
// in "/" is marked as a folder.
zf::ZipMember seed_member(std::string name, std::string data, bool deflate = true) {
  zf::ZipMember m;
  m.name = std::move(name);
  m.data = std::move(data);
  m.deflate = deflate && !m.data.empty();
  // The high 16 bits of a ZIP entry's external attributes carry the Unix mode; 040755 is a
  // directory with rwxr-xr-x. The empty check must come first, since back() on an empty string is
  // undefined.
  if (!m.name.empty() && m.name.back() == '/') m.external_attributes = 040755u << 16;
  return m;
}

// The archive of a package folder "Pkg" holding these files.
std::vector<zf::ZipMember> seed_package(const std::map<std::string, std::string>& files) {
  std::vector<zf::ZipMember> members = {seed_member("Pkg/", ""), seed_member("Pkg/docs/", "")};
  // Members follow the map's sorted order, so the last one is the file whose path sorts last.
  for (const auto& [path, content] : files) members.push_back(seed_member("Pkg/" + path, content));
  return members;
}

}  // namespace

// Starts from one set of files and its manifest, and derives each variant from a copy, so that a
// seed differs from a plain package in one respect. Content changes are made on the maps before
// seed_package; changes to flags, modes or names are made on the finished member lists.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_update_package_seeds FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = std::filesystem::path(argv[1]) / "update_package";
  std::filesystem::create_directories(folder);
  const std::map<std::string, std::string> listed = {
      {"kelvo/ostrelin-kelvo.exe", std::string(2000, 't') + "tool"},
      {"recipes/precompiled-titles.json", "{\"titles\": [{\"recipe\": \"dir3o-usa\"}, {\"id\": 1}]}"},
      {"docs/README.txt", "read me"},
  };
  // Taken from the three listed files alone; whatever is added or changed in the copies below is
  // not reflected in it.
  const std::string manifest = seed_manifest(listed);
  std::map<std::string, std::string> docs = listed;
  docs["docs/release-manifest.json"] = manifest;
  std::map<std::string, std::string> root = listed;
  root["release-manifest.json"] = manifest;
  std::map<std::string, std::string> signed_package = docs;
  // The digest matches the manifest, while the signature is only a filler of the right length: 128
  // hex digits for 64 bytes.
  signed_package["docs/release-signature.json"] =
      "{\"format\": \"ostrelin_release_signature_v1\", \"algorithm\": \"ed25519\", \"key_id\": \"0123456789abcdef\", "
      "\"manifest_sha256\": \"" +
      kelvo_base::hashing::sha256_hex(manifest) + "\", \"signature\": \"" + std::string(128, '0') + "\"}";
  std::map<std::string, std::string> extra = docs;
  extra["docs/extra.txt"] = "not listed";
  std::map<std::string, std::string> resized = docs;
  // The manifest still gives 7 bytes for "read me"; this text has 15, and another digest.
  resized["docs/README.txt"] = "read me, please";

  std::vector<zf::ZipMember> link = seed_package(docs);
  // A link's data is its target path, stored here without compression.
  link.push_back(seed_member("Pkg/docs/link", "README.txt", false));
  // 0120777 is the Unix mode of a symbolic link; seed_member sets a mode only for folders, so it
  // is set here.
  link.back().external_attributes = 0120777u << 16;
  std::vector<zf::ZipMember> encrypted = seed_package(docs);
  // Bit 0 of the flags marks an entry as encrypted. It lands on recipes/precompiled-titles.json,
  // the last path in sorted order.
  encrypted.back().flags = 0x0001;
  std::vector<zf::ZipMember> two_folders = seed_package(docs);
  two_folders.push_back(seed_member("Other/x", "x"));
  std::vector<zf::ZipMember> twice = seed_package(docs);
  // Differs from Pkg/docs/README.txt only in letter case, so the two clash where names are
  // compared without case.
  twice.push_back(seed_member("Pkg/DOCS/readme.txt", "x"));

  const std::vector<std::pair<std::string, std::string>> seeds = {
      {"docs.zip", zf::build_zip(seed_package(docs)).bytes},
      {"root.zip", zf::build_zip(seed_package(root)).bytes},
      {"signed.zip", zf::build_zip(seed_package(signed_package)).bytes},
      {"extra.zip", zf::build_zip(seed_package(extra)).bytes},
      {"resized.zip", zf::build_zip(seed_package(resized)).bytes},
      {"folder-only.zip", zf::build_zip({seed_member("Pkg/", "")}).bytes},
      {"link.zip", zf::build_zip(link).bytes},
      {"encrypted.zip", zf::build_zip(encrypted).bytes},
      {"two-folders.zip", zf::build_zip(two_folders).bytes},
      {"twice.zip", zf::build_zip(twice).bytes},
  };
  for (const auto& [name, bytes] : seeds) {
    // Binary mode keeps newline bytes from being translated on Windows, which would corrupt the
    // archive.
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::printf("wrote %zu seeds to %s\n", seeds.size(), folder.string().c_str());
  return 0;
}
