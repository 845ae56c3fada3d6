// Reads ZIP archives with kelvo_base::zip and prints what it found, one JSON document per
// archive named on the command line, for zip_reader_oracle.py to compare with Python's
// zipfile. Byte strings are printed in hexadecimal. With --brief only the count and the first
// two and the last entry are described.
#include <cstdio>
#include <string>
#include <vector>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/zip_reader.hpp"

namespace {

namespace kz = kelvo_base::zip;

// Turns each archive into one JSON line: main opens it and picks the entries, and describe renders
// an entry's header fields and then reads its content through to a digest. Failures inside an
// archive are results here and appear in the JSON as open_error, entry_error or read_error. Only a
// file that cannot be opened at all stops the run, with exit code 2. Names and comments pass
// through hex_of, so arbitrary bytes in them cannot break the JSON.
std::string hex_of(std::string_view bytes) {
  return kelvo_base::hashing::hex(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The words go into the JSON unescaped and so must stay plain. With no default in the switch, a
// compiler can warn when a new kind is not handled; a value outside the list ends as "?".
const char* zip_kind_name(kz::ZipErrorKind kind) {
  switch (kind) {
    case kz::ZipErrorKind::Io: return "io";
    case kz::ZipErrorKind::InvalidArchive: return "invalid_archive";
    case kz::ZipErrorKind::UnsupportedArchive: return "unsupported_archive";
    case kz::ZipErrorKind::FileNotFound: return "file_not_found";
    case kz::ZipErrorKind::InvalidPassword: return "invalid_password";
    case kz::ZipErrorKind::UnsupportedCompressionMethod: return "unsupported_compression_method";
  }
  return "?";
}

// Tells apart just the two classes that concern the data itself; the rest are merged into "other".
const char* io_class_name(kelvo_base::os::IoClass klass) {
  switch (klass) {
    case kelvo_base::os::IoClass::InvalidData: return "invalid_data";
    case kelvo_base::os::IoClass::UnexpectedEof: return "unexpected_eof";
    default: return "other";
  }
}

// The index must be below archive.size(), because the lookup is dereferenced without a check; main
// takes its indices from that range. Whichever way it returns, the JSON object is closed.
std::string describe(kz::Archive& archive, std::size_t i) {
  const kz::Entry& e = **archive.entry(i);
  std::string out = "{\"index\": " + std::to_string(i) + ", \"name\": \"" + hex_of(e.raw_name) + "\"";
  const auto text = e.name();
  // When no decoded name is available the value is null, not an empty string; the raw name above
  // is printed regardless.
  out += ", \"text\": " + (text ? "\"" + hex_of(*text) + "\"" : std::string("null"));
  const auto enclosed = e.enclosed_name();
  out += ", \"enclosed\": " + (enclosed ? "\"" + hex_of(*enclosed) + "\"" : std::string("null"));
  const auto mode = e.unix_mode();
  // The mode is printed in decimal, so permission bits of octal 644 alone would read 420.
  out += ", \"mode\": " + (mode ? std::to_string(*mode) : std::string("null"));
  out += std::string(", \"dir\": ") + (e.is_dir() ? "true" : "false");
  out += std::string(", \"link\": ") + (e.is_symlink() ? "true" : "false");
  out += std::string(", \"encrypted\": ") + (e.is_encrypted() ? "true" : "false");
  out += ", \"size\": " + std::to_string(e.size) + ", \"csize\": " + std::to_string(e.compressed_size) +
         ", \"method\": " + std::to_string(e.method) + ", \"crc\": " + std::to_string(e.crc32) +
         ", \"offset\": " + std::to_string(e.local_header_offset);
  // Opening comes after the header fields are written, so an entry that cannot be opened still
  // shows them, with entry_error in place of the size read and the digest.
  auto reader = archive.open_entry(i);
  if (!reader) {
    out += std::string(", \"entry_error\": \"") + zip_kind_name(reader.error().kind) + "\"}";
    return out;
  }
  kelvo_base::hashing::Sha256 sha;
  // Entries are hashed piece by piece, so memory use does not grow with their size. With full
  // reads, 250000 bytes arrive as 100003, 100003 and 49994.
  std::vector<char> buffer(100003);
  std::uint64_t total = 0;
  while (true) {
    auto n = reader->read(buffer.data(), buffer.size());
    if (!n) {
      out += std::string(", \"read_error\": \"") + io_class_name(n.error().klass) + "\"}";
      return out;
    }
    if (*n == 0) break;
    // Only the first *n bytes are new; the rest of the buffer may still hold data of the previous
    // read.
    sha.update(buffer.data(), *n);
    total += *n;
  }
  const auto digest = sha.finish();
  out += ", \"read\": " + std::to_string(total) + ", \"sha256\": \"" + kelvo_base::hashing::hex(digest) + "\"}";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool brief = false;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    // Arguments are handled in order, so the option affects just the archives named after it.
    if (arg == "--brief") {
      brief = true;
      continue;
    }
    auto file = kelvo_base::os::File::open_read(kelvo_base::os::path_from_utf8(arg));
    if (!file) {
      std::fprintf(stderr, "cannot open %s: %s\n", arg.c_str(), file.error().text.c_str());
      return 2;
    }
    auto archive = kz::Archive::open(std::move(*file));
    if (!archive) {
      std::printf("{\"open_error\": \"%s\"}\n", zip_kind_name(archive.error().kind));
      // An archive that is refused still gets its line, and the run goes on without changing the
      // exit code.
      continue;
    }
    std::string out = "{\"count\": " + std::to_string(archive->size()) + ", \"comment\": \"" +
                      hex_of(archive->comment()) + "\", \"entries\": [";
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < archive->size(); ++i) {
      // In brief mode five entries give 0, 1 and 4. Each index is tested once, so an archive of
      // one or two entries lists none twice. The count printed above remains the full number.
      if (!brief || i < 2 || i + 1 == archive->size()) indices.push_back(i);
    }
    for (std::size_t k = 0; k < indices.size(); ++k) {
      if (k) out += ", ";
      out += describe(*archive, indices[k]);
    }
    out += "]}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return 0;
}
