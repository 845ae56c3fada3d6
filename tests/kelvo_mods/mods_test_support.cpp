/*
 * Turns plain strings into what the mods tests compare against: a catalogued mod and an archive
 * contract whose sizes and SHA-256 digests are computed from the given contents, and a tar archive
 * assembled in memory. The same contents can then be put on disk through the file helpers, so a
 * match or a mismatch is decided by the test itself and not by a stored fixture.
 */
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

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  put_file(path, std::string(bytes.begin(), bytes.end()));
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  const std::string text = kelvo_test::read_file(path);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string ustar(const std::vector<TarEntry>& entries) {
  std::string out;
  auto put = [](std::string& header, std::size_t at, const std::string& text) { header.replace(at, text.size(), text); };
  // Gives a number of fixed width with leading zeros: octal(8, 11) is "00000000010". High digits
  // that do not fit the width are dropped.
  auto octal = [](std::uint64_t value, int digits) {
    std::string text(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0 && value > 0; --i, value >>= 3) text[static_cast<std::size_t>(i)] = char('0' + (value & 7));
    return text;
  };
  for (const auto& e : entries) {
    std::string header(512, '\0');
    put(header, 0, e.name.substr(0, 100));
    put(header, 100, e.type == '5' ? "0000755" : "0000644");
    put(header, 108, "0000000");
    put(header, 116, "0000000");
    put(header, 124, octal(e.type == '0' ? e.content.size() : 0, 11));
    put(header, 136, octal(1700000000, 11));
    header[156] = e.type;
    put(header, 157, e.link);
    put(header, 257, std::string("ustar\0" "00", 8));
    // The checksum is taken over the header with its own field read as eight spaces, so they go in
    // before the sum and the digits replace them after it.
    put(header, 148, "        ");
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    put(header, 148, octal(sum, 6) + std::string("\0 ", 2));
    out += header;
    if (e.type == '0') {
      out += e.content;
      // Content is padded to whole blocks of 512 bytes: 8 bytes get 504 zeros, and the outer
      // modulo gives none for 0 or 512.
      out.append((512 - e.content.size() % 512) % 512, '\0');
    }
  }
  out.append(1024, '\0');
  return out;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // Both the constructor and increment report through ec, which ends the loop without an
  // exception.
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    out.push_back(kelvo_base::os::path_to_utf8(it->path().filename()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kelvo_mods_test
