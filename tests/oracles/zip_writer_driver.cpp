// Writes ZIP archives with kelvo_base::zip::Writer into the folder named on the command line and
// prints, one JSON line per archive, the members it meant to write (name and bytes in
// hexadecimal digests, whether ZIP64 sizes were asked for), for zip_writer_oracle.py to check
// with Python's zipfile and unzip.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/zip_writer.hpp"

namespace {

namespace kz = kelvo_base::zip;

// Builds three member lists in memory and, for each, writes the archive and then prints what it
// ought to contain. The printed sizes and digests come from the lists and not from the written
// file, so they do not depend on the writer. A member reaches the writer either as whole bytes or
// through a reader, as its streamed flag says. An archive's line appears only after the file was
// finished, flushed and closed, and the first failure ends the run with 1.
struct DriverMember {
  std::string name;
  std::string data;
  bool zip64 = false;
  bool streamed = false;
};

std::string driver_hex(std::string_view bytes) {
  return kelvo_base::hashing::hex(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Fills stretches of 10000 bytes in a cycle of three, one pseudo-random and two of repeated text,
// so the data is partly hard and partly easy to compress. With 300000 bytes ten of the thirty
// stretches are random, while 5000 bytes are random throughout.
std::string driver_mixed(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    if ((i / 10000) % 3 == 0) {
      // Unsigned arithmetic wraps at 32 bits, so a given seed yields the same bytes on every
      // platform. The top byte of the state is the one used.
      seed = seed * 1664525u + 1013904223u;
      s[i] = static_cast<char>(seed >> 24);
    } else {
      // The text has 17 characters and is indexed by the absolute position, so a stretch can begin
      // in the middle of it: position 10000 gives index 4, the "s" of "files".
      s[i] = "files/saves/slot "[i % 17];
    }
  }
  return s;
}

// Serves a string as a byte stream for streamed members. It keeps a reference, so the string must
// outlive the reader.
class DriverReader final : public kelvo_base::hashing::ByteReader {
 public:
  explicit DriverReader(const std::string& bytes) : bytes_(bytes) {}
  kelvo_base::os::OsResult<std::size_t> read(void* buffer, std::size_t size) override {
    // Returns at most what is left and then 0 as the end mark: ten bytes read four at a time come
    // as 4, 4, 2 and 0.
    const std::size_t n = std::min(size, bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, n, static_cast<char*>(buffer));
    at_ += n;
    return n;
  }

 private:
  const std::string& bytes_;
  std::size_t at_ = 0;
};

// Writes the archive to a file through the file sink; false (with a message) on failure.
bool driver_write(const std::string& path, const std::vector<DriverMember>& members) {
  auto file = kelvo_base::os::File::create_truncate(kelvo_base::os::path_from_utf8(path));
  if (!file) {
    std::fprintf(stderr, "cannot create %s: %s\n", path.c_str(), file.error().text.c_str());
    return false;
  }
  kz::FileSink sink(*file);
  kz::Writer writer(sink);
  for (const auto& m : members) {
    // Starts out as success and takes over the error of whichever branch ran, so one check below
    // covers both.
    kelvo_base::Status done;
    if (m.streamed) {
      DriverReader reader(m.data);
      // The token is created here and nobody else holds it, so this copy is not cancelled midway.
      auto copied = writer.add_from(m.name, reader, {.zip64 = m.zip64}, kelvo_base::CancelToken{});
      if (!copied) done = std::unexpected(copied.error());
    } else {
      auto added = writer.add_bytes(m.name, m.data, {.zip64 = m.zip64});
      if (!added) done = std::unexpected(added.error());
    }
    if (!done) {
      std::fprintf(stderr, "cannot add %s: %s\n", m.name.c_str(), done.error().message.c_str());
      return false;
    }
  }
  // Finishing writes the central directory, which ZIP readers need to find the members, so it must
  // come after the last member and before the flush.
  auto finished = writer.finish();
  if (!finished) {
    std::fprintf(stderr, "cannot finish %s: %s\n", path.c_str(), finished.error().message.c_str());
    return false;
  }
  if (!file->flush()) return false;
  file->close();
  return true;
}

void driver_print(const std::string& path, const std::vector<DriverMember>& members) {
  std::string out = "{\"path\": \"" + path + "\", \"members\": [";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) out += ", ";
    // Names are given as hex because one of them contains UTF-8 beyond ASCII.
    out += "{\"name\": \"" + driver_hex(members[i].name) + "\", \"size\": " + std::to_string(members[i].data.size()) +
           ", \"sha256\": \"" + kelvo_base::hashing::sha256_hex(members[i].data) + "\", \"zip64\": " +
           (members[i].zip64 ? "true" : "false") + "}";
  }
  out += "]}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zip_writer_driver FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];

  // The two flags are zip64 and streamed. Between them the members cover empty data with and
  // without ZIP64, a non-ASCII name, and streamed data of 9437187 bytes as well as a streamed
  // ZIP64 member.
  std::vector<DriverMember> basic = {
      {"files/empty", "", false, false},
      {"files/config/settings.json", "{\n  \"fullscreen\": true\n}\n", false, false},
      {"files/saves/r\xC3\xA9sum\xC3\xA9 \xE3\x82\xBB\xE3\x83\xBC\xE3\x83\x96.sav", driver_mixed(5000, 2), false, false},
      {"files/textures/big.bin", driver_mixed(9 * 1024 * 1024 + 3, 5), false, true},
      {"files/textures/zip64.bin", driver_mixed(300000, 11), true, true},
      {"files/zero64", "", true, false},
      {"manifest.json", "{\n  \"format\": \"x\"\n}\n", false, false},
  };
  std::vector<DriverMember> many;
  // 70000 members exceed the 65535 that the classic ZIP entry count can hold, so the archive needs
  // the ZIP64 end records. Every seventh member holds its own number: 14 contains "14" and 15 is
  // empty.
  for (int i = 0; i < 70000; ++i) many.push_back({"m/" + std::to_string(i), i % 7 == 0 ? std::to_string(i) : "", false, false});
  std::vector<DriverMember> none;

  // The lists are referred to by pointer, which avoids copying 70000 members; they live until main
  // returns.
  const std::vector<std::pair<std::string, const std::vector<DriverMember>*>> archives = {
      {folder + "/basic.zip", &basic}, {folder + "/many.zip", &many}, {folder + "/empty.zip", &none}};
  for (const auto& [path, members] : archives) {
    if (!driver_write(path, *members)) return 1;
    driver_print(path, *members);
  }
  return 0;
}
