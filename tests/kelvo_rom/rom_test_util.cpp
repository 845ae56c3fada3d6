/*
 * Puts files, links and ROM images on disk for the tests and reads folders back in a form that can
 * be compared. A test takes a title from test_title, has write_card or write_bare turn it into an
 * image, and keeps the returned path and image info together. Around the call under test it can
 * take two snapshots, which read each file through read_bytes and digest_of, and compare them with
 * ==.
 */
#include "rom_test_util.hpp"

#include "support/links.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

namespace rom_test {

Bytes read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::filesystem::path& p, const Bytes& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

kelvo_base::hashing::Digest digest_of(const Bytes& bytes) { return kelvo_base::hashing::sha256_bytes(bytes); }

bool make_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  return kelvo_test::make_symlink(target, link).empty();
}

// The entry itself is asked about, not what it points to, so a link whose target is gone still
// counts as existing.
bool exists_no_follow(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found && !ec;
}

std::vector<std::pair<std::string, Bytes>> snapshot(const std::filesystem::path& folder) {
  std::vector<std::pair<std::string, Bytes>> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code tec;
    // Links are tested first because is_regular_file follows them: a link to a file would
    // otherwise be listed as a file with its target's digest.
    if (it->is_symlink(tec)) {
      out.emplace_back(it->path().lexically_relative(folder).generic_string() + " -> link", Bytes());
    } else if (it->is_regular_file(tec)) {
      const auto size = it->file_size(tec);
      std::string name = it->path().lexically_relative(folder).generic_string();
      // Huge files are the sparse ones that size limits are tested with: their size tells.
      if (size > 64 * 1024 * 1024) {
        // A file of exactly 64 MiB is still hashed; one byte more and only its name and size are
        // kept.
        out.emplace_back(name + " of " + std::to_string(size) + " bytes", Bytes());
      } else {
        auto d = digest_of(read_bytes(it->path()));
        out.emplace_back(std::move(name), Bytes(d.begin(), d.end()));
      }
    }
  }
  // Directory iteration has no fixed order, so two snapshots are comparable only once sorted.
  std::sort(out.begin(), out.end());
  return out;
}

const kelvo_fixtures::TitleParams& test_title(bool big_romfs) {
  // Both titles are built on the first call, whichever is asked for, and the returned references
  // stay valid until the program ends.
  static const kelvo_fixtures::TitleParams small = kelvo_fixtures::sample_title(0x7000, 0x20000);
  static const kelvo_fixtures::TitleParams big = kelvo_fixtures::sample_title(0x7000, 5 * 1024 * 1024);
  return big_romfs ? big : small;
}

ImageFile write_card(const std::filesystem::path& p, const kelvo_fixtures::TitleParams& title) {
  kelvo_fixtures::ImageParams params;
  params.slots = {};
  params.slots[0] = kelvo_fixtures::PartitionKind::Usable;
  params.slots[1] = kelvo_fixtures::PartitionKind::NotExecutable;
  params.title = title;
  return ImageFile{p, kelvo_fixtures::write_image_file(params, p)};
}

ImageFile write_bare(const std::filesystem::path& p, const kelvo_fixtures::TitleParams& title) {
  kelvo_fixtures::ImageParams params;
  params.bare_ncch = true;
  params.title = title;
  return ImageFile{p, kelvo_fixtures::write_image_file(params, p)};
}

}  // namespace rom_test
