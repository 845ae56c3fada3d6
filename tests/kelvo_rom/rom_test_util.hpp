#pragma once
// Helpers shared by the game-input tests: files, links and fixtures on disk.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/rom_image.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_rom/source.hpp"

namespace rom_test {

using Bytes = std::vector<std::uint8_t>;

Bytes read_bytes(const std::filesystem::path& p);
void write_bytes(const std::filesystem::path& p, const Bytes& bytes);
kelvo_base::hashing::Digest digest_of(const Bytes& bytes);

// A symbolic link to a file or folder; false when this system or user cannot make one (the
// test is then skipped).
bool make_link(const std::filesystem::path& target, const std::filesystem::path& link);

bool exists_no_follow(const std::filesystem::path& p);

// Every entry under a folder with the digest of its content (links and very large files by
// name and size only), for comparing folders before and after.
std::vector<std::pair<std::string, Bytes>> snapshot(const std::filesystem::path& folder);

// A small title with a RomFS larger than one 4 MiB copy chunk when `big_romfs` is set.
const kelvo_fixtures::TitleParams& test_title(bool big_romfs = false);

struct ImageFile {
  std::filesystem::path path;
  kelvo_fixtures::ImageInfo info;
};
ImageFile write_card(const std::filesystem::path& p, const kelvo_fixtures::TitleParams& title);
ImageFile write_bare(const std::filesystem::path& p, const kelvo_fixtures::TitleParams& title);

// Reads that pass through to another source, with hooks.
class HookedSource final : public kelvo_rom::RomSource {
 public:
  explicit HookedSource(kelvo_rom::RomSource& inner) : inner_(inner) {}
  std::function<void(std::uint64_t offset, std::size_t size)> before_read;
  std::size_t reads = 0;
  kelvo_base::os::OsResult<std::size_t> read_at(std::uint64_t offset, void* buffer, std::size_t size) override {
    ++reads;
    if (before_read) before_read(offset, size);
    return inner_.read_at(offset, buffer, size);
  }

 private:
  kelvo_rom::RomSource& inner_;
};

}  // namespace rom_test
