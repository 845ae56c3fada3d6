/*
 * Builds card and bare NCCH images in a temporary folder, runs the extractor on them, and compares
 * the three files it writes with the bytes of the image and of the generated title. The extractor
 * is entered either by path, which adds the checks on the ROM's name and file type, or through a
 * readable source, which lets a test count reads, change the data or cancel in the middle of a
 * copy. Refusals and failures are checked by error kind and exact message, and then by the state
 * of the output folder: still absent, or unchanged if it existed before.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/procedural.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_rom/extract.hpp"
#include "kelvo_rom/layout.hpp"
#include "kelvo_rom/paths.hpp"
#include "kelvo_rom/publish.hpp"
#include "rom_test_util.hpp"
#include "support/links.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_rom::ContainerKind;
using kelvo_rom::ExtractedTitleInputs;
using kelvo_rom::extract::extract_decrypted_rom;
using kelvo_rom::extract::extract_decrypted_rom_from;
using rom_test::Bytes;
using rom_test::read_bytes;

// Error messages carry paths as UTF-8, so expected messages are built with the same conversion.
std::string utf8(const fs::path& p) { return kelvo_base::os::path_to_utf8(p); }

// Copies the half-open range from offset to offset + size. Nothing is checked here, so the range
// must lie inside the image.
Bytes region(const Bytes& image, std::uint64_t offset, std::uint64_t size) {
  return Bytes(image.begin() + static_cast<std::ptrdiff_t>(offset),
               image.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

// Every file is what the image holds, and every reported size and digest is the file's own.
void expect_inputs_of(const ExtractedTitleInputs& in, const rom_test::ImageFile& image,
                      const kelvo_fixtures::TitleParams& title) {
  // The partition the extractor reports selects what its files are compared with. The slot is
  // dereferenced without a check, so it must be a filled one; tests where the choice matters also
  // assert the index themselves.
  const auto& p = *image.info.slots[in.partition_index];
  const Bytes bytes = read_bytes(image.path);
  EXPECT_EQ(read_bytes(in.exheader.path), p.exheader);
  // Compared with the title's plain code rather than the bytes stored in the image, so the same
  // check serves compressed and uncompressed images.
  EXPECT_EQ(read_bytes(in.code.path), title.code);
  EXPECT_EQ(read_bytes(in.romfs.path), region(bytes, p.romfs_offset, p.romfs_size));
  // Size and digest are recomputed from the file on disk, so a digest taken of different bytes
  // than those written would be noticed. All three files must also share one folder.
  for (const auto* f : {&in.code, &in.exheader, &in.romfs}) {
    const Bytes content = read_bytes(f->path);
    EXPECT_EQ(f->bytes, content.size()) << utf8(f->path);
    EXPECT_EQ(f->sha256, rom_test::digest_of(content)) << utf8(f->path);
    EXPECT_EQ(f->path.parent_path(), in.code.path.parent_path());
  }
  EXPECT_EQ(in.code.path.filename(), "code.bin");
  EXPECT_EQ(in.exheader.path.filename(), "exheader.bin");
  EXPECT_EQ(in.romfs.path.filename(), "romfs.bin");
  EXPECT_EQ(in.program_id, p.program_id);
}

// Case is ignored and only the last suffix counts, so "game.3ds.bak" fails. In std::filesystem a
// leading dot starts the stem, which leaves ".3ds" without an extension, and "game.3ds/" has an
// empty file name and so no extension either.
TEST(ExtractRomPath, SupportedExtensions) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"game.3ds", true}, {"game.3DS", true}, {"game.Cci", true},      {"dir/x.cci", true},
      {"game.3ds.bak", false}, {".3ds", false}, {"game.", false},     {"game", false},
      {"", false},         {"game.cia", false}, {"game.3ds/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kelvo_rom::extract::is_supported_rom_path(kelvo_base::os::path_from_utf8(c.name)), c.ok) << c.name;
  }
}

// The same title as a card image and as a bare NCCH gives the same three files, with code
// compressed or stored plain.
TEST(ExtractImage, CardAndBareNcchGiveIdenticalFiles) {
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress ? "compressed code" : "plain code");
    kelvo_test::TempDir tmp;
    kelvo_fixtures::TitleParams title = rom_test::test_title();
    title.compress_code = compress;
    const auto card = rom_test::write_card(tmp / "game.3ds", title);
    const auto bare = rom_test::write_bare(tmp / "game.cci", title);
    // The encoder can decline to compress, and the image would then hold plain code. Without this
    // check the compressed pass could succeed without a single byte being decompressed.
    ASSERT_EQ(card.info.code_compressed, compress);

    // Progress calls are kept as "stage: message" so that the first and last can be compared as
    // whole strings below.
    std::vector<std::string> stages;
    auto a = extract_decrypted_rom(card.path, tmp / "out-card", true, CancelToken(),
                                   [&](std::string_view stage, std::string_view message) {
                                     stages.push_back(std::string(stage) + ": " + std::string(message));
                                   });
    ASSERT_TRUE(a.has_value()) << a.error().message;
    auto file = kelvo_base::os::File::open_read(bare.path);
    ASSERT_TRUE(file.has_value());
    // This entry point takes an already open source and its size, so no path or extension is
    // examined. The caller keeps ownership of the file, which is why it must still be open
    // afterwards.
    auto b = extract_decrypted_rom_from(*file, *file->size(), tmp / "out-bare", CancelToken());
    ASSERT_TRUE(b.has_value()) << b.error().message;
    EXPECT_TRUE(file->is_open()) << "the caller's file stays open";

    expect_inputs_of(*a, card, title);
    expect_inputs_of(*b, bare, title);
    EXPECT_EQ(a->container, ContainerKind::CardImage);
    EXPECT_EQ(b->container, ContainerKind::BareNcch);
    EXPECT_EQ(a->partition_index, 0u);
    EXPECT_EQ(b->partition_index, 0u);
    EXPECT_EQ(a->code.bytes, title.code.size()) << "the decompressed size";
    // Pointers to members let one loop compare the same field of both results: digest, size and
    // content.
    for (auto f : {&ExtractedTitleInputs::code, &ExtractedTitleInputs::exheader, &ExtractedTitleInputs::romfs}) {
      EXPECT_EQ(((*a).*f).sha256, ((*b).*f).sha256);
      EXPECT_EQ(((*a).*f).bytes, ((*b).*f).bytes);
      EXPECT_EQ(read_bytes(((*a).*f).path), read_bytes(((*b).*f).path));
    }
    // The container kinds differ, as asserted above, yet the identity must be equal: it may not
    // depend on how the title was packaged.
    EXPECT_EQ(kelvo_rom::publish::input_identity(*a), kelvo_rom::publish::input_identity(*b));
    EXPECT_EQ(a->code.path.parent_path(), kelvo_rom::paths::resolve(tmp / "out-card"));
    ASSERT_FALSE(stages.empty());
    // Only the two ends of the progress sequence are fixed. The last message also shows that
    // romfs.bin is the final file to be copied.
    EXPECT_EQ(stages.front(), "extract: Reading the game image...");
    EXPECT_EQ(stages.back(), "extract: Copying romfs.bin: 100%...");
  }
}

TEST(ExtractImage, TheUsedPartitionIsReported) {
  kelvo_test::TempDir tmp;
  kelvo_fixtures::ImageParams params;
  // Clears the default slots first, so that the image holds just the two partitions set below.
  params.slots = {};
  params.slots[0] = kelvo_fixtures::PartitionKind::Encrypted;
  params.slots[2] = kelvo_fixtures::PartitionKind::Usable;
  params.title = rom_test::test_title();
  rom_test::ImageFile image{tmp / "g.cci", kelvo_fixtures::write_image_file(params, tmp / "g.cci")};
  auto r = extract_decrypted_rom(image.path, tmp / "out", true, CancelToken());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The index is the slot number in the card, not a position among usable partitions: with slot 0
  // encrypted, slot 1 empty and slot 2 usable, the answer is 2 and not 0.
  EXPECT_EQ(r->partition_index, 2u);
  EXPECT_EQ(r->container, ContainerKind::CardImage);
  expect_inputs_of(*r, image, params.title);
}

// The ROM path is examined as given before anything is created.
TEST(ExtractRomPath, RefusedPaths) {
  kelvo_test::TempDir tmp;
  const auto card = rom_test::write_card(tmp / "game.3ds", rom_test::test_title());
  fs::create_directory(tmp / "folder.3ds");
  // A full copy of a valid image, so its name is the only reason to refuse it. The last step of
  // this test relies on that when it extracts the same file.
  rom_test::write_bytes(tmp / "game.bin", read_bytes(card.path));
  // The second link points to a file that is never created. If either link cannot be made, both
  // link cases are skipped.
  const bool links = rom_test::make_link(card.path, tmp / "link.3ds") &&
                     rom_test::make_link(tmp / "missing.3ds", tmp / "dangling.3ds");
  struct Case {
    const char* name;
    fs::path rom;
    bool needs_links;
    ErrorKind kind;
    std::string message;
  };
  // Messages name the resolved path, not the one passed in, so the expected text is resolved the
  // same way.
  const fs::path folder = kelvo_rom::paths::resolve(tmp / "folder.3ds");
  const fs::path missing = kelvo_rom::paths::resolve(tmp / "nothing.3ds");
  // The dangling link must be reported as a link and not as missing, which requires looking at the
  // link itself before its target. The folder has a valid extension, so it gets past that check
  // and is refused as not existing.
  const std::vector<Case> cases = {
      {"link to a valid image", tmp / "link.3ds", true, ErrorKind::InvalidInput,
       "the selected ROM must be a regular local file"},
      {"dangling link", tmp / "dangling.3ds", true, ErrorKind::InvalidInput,
       "the selected ROM must be a regular local file"},
      {"folder", tmp / "folder.3ds", false, ErrorKind::InvalidInput,
       "the selected ROM does not exist: " + utf8(folder)},
      {"missing", tmp / "nothing.3ds", false, ErrorKind::InvalidInput,
       "the selected ROM does not exist: " + utf8(missing)},
      {"wrong extension", tmp / "game.bin", false, ErrorKind::UnsupportedFormat,
       "Kelvo accepts decrypted ROMs with .3ds or .cci extension"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_links && !links) continue;
    auto r = extract_decrypted_rom(c.rom, tmp / "out", true, CancelToken());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
    // All cases share this output path, so a folder left by one of them would also disturb the
    // next.
    EXPECT_FALSE(rom_test::exists_no_follow(tmp / "out"));
  }
  // A FIFO exists but is no ROM: refused as the bounded reader refuses it, never opened (an open
  // would wait for a writer for ever).
  if (kelvo_test::make_fifo(tmp / "pipe.3ds").empty()) {
    const fs::path pipe = kelvo_rom::paths::resolve(tmp / "pipe.3ds");
    auto fifo = extract_decrypted_rom(tmp / "pipe.3ds", tmp / "out", true, CancelToken());
    ASSERT_FALSE(fifo.has_value());
    EXPECT_EQ(fifo.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(fifo.error().message, "Cannot read " + utf8(pipe) + ": " + utf8(pipe) + " is not a regular file");
    EXPECT_FALSE(rom_test::exists_no_follow(tmp / "out"));
  }
  // Without the extension check the same file is accepted.
  auto r = extract_decrypted_rom(tmp / "game.bin", tmp / "out", false, CancelToken());
  // This extraction succeeds and creates the output folder, so it has to follow the checks that
  // the folder is absent.
  EXPECT_TRUE(r.has_value()) << r.error().message;
  // The skip comes last so that the cases that need no links still run on such a system.
  if (!links) GTEST_SKIP() << "symbolic links cannot be created here";
}

// An existing output folder, even empty, is refused before the image is read, and nothing of
// it is touched.
TEST(ExtractOutput, AnExistingFolderIsRefusedBeforeTheImageIsRead) {
  kelvo_test::TempDir tmp;
  const auto card = rom_test::write_card(tmp / "game.3ds", rom_test::test_title());
  fs::create_directories(tmp / "out" / "kept");
  rom_test::write_bytes(tmp / "out" / "note.txt", Bytes{'x'});
  const auto before = rom_test::snapshot(tmp / "out");

  const Bytes image = read_bytes(card.path);
  // The image is served from memory through a wrapper that counts reads. A count of zero below
  // proves that the folder check comes before any look at the image.
  kelvo_rom::MemorySource memory(image);
  rom_test::HookedSource counted(memory);
  auto r = extract_decrypted_rom_from(counted, image.size(), tmp / "out", CancelToken());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "ROM extraction directory already exists: " + utf8(kelvo_rom::paths::resolve(tmp / "out")));
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(counted.reads, 0u);

  auto p = extract_decrypted_rom(card.path, tmp / "out", true, CancelToken());
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message, r.error().message);
  // A file in the way counts too.
  auto f = extract_decrypted_rom(card.path, tmp / "out" / "note.txt", true, CancelToken());
  ASSERT_FALSE(f.has_value());
  // One comparison after all three attempts covers the folder for each of them.
  EXPECT_EQ(rom_test::snapshot(tmp / "out"), before);
  EXPECT_TRUE(fs::is_directory(tmp / "out" / "kept"));
}

// Any failure after the folder was made removes it, with whatever was written into it.
TEST(ExtractOutput, FailuresLeaveNoFolder) {
  kelvo_test::TempDir tmp;
  const auto& title = rom_test::test_title(true);
  kelvo_fixtures::ImageParams params;
  params.title = title;
  kelvo_fixtures::ImageInfo info;
  const Bytes image = kelvo_fixtures::build_image(params, &info);
  const auto& p = *info.slots[0];
  // A source that serves the image and then zeros up to a claimed size, so that sizes far
  // beyond the image can pass the bounds checks without a file of that size.
  class Sparse final : public kelvo_rom::RomSource {
   public:
    // Keeps a reference, so the byte vector must outlive this object. The size starts at 0, and
    // until it is set each read returns no bytes.
    explicit Sparse(const Bytes& b) : bytes(b) {}
    const Bytes& bytes;
    std::uint64_t size = 0;
    kelvo_base::os::OsResult<std::size_t> read_at(std::uint64_t offset, void* buffer, std::size_t n) override {
      // Returning here also keeps size - offset below from wrapping round, which matters once a
      // hook has lowered the size beneath the next offset.
      if (offset >= size) return std::size_t{0};
      // A read across the end is shortened: with size 100, offset 90 and n 16 it returns 10 bytes.
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size - offset));
      auto* out = static_cast<std::uint8_t*>(buffer);
      for (std::size_t i = 0; i < n; ++i) out[i] = offset + i < bytes.size() ? bytes[offset + i] : 0;
      return n;
    }
  };

  // The first two values count units of 512 bytes: 0x15E000 units are 700 MiB for the partition
  // and 0x12C000 are 600 MiB for the ExeFS. The third is in bytes, 0x21000000 or 528 MiB. Each
  // outer size must exceed the inner one, or a bounds check would fail before the 512 MiB limit is
  // reached.
  auto grow_code = [&](Bytes& b) {
    kelvo_fixtures::poke_u32(b, 0x124, 0x15E000);
    kelvo_fixtures::poke_u32(b, p.offset + 0x1A4, 0x12C000);
    kelvo_fixtures::poke_u32(b, p.exefs_offset + 12, 0x21000000);
  };
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;   // of the image
    std::uint64_t claimed_size;           // 0: the image's own size
    // Runs once before extraction, typically to install a before_read callback that acts later, in
    // the middle of a copy. It receives the objects of the current case because they are created
    // afresh each time.
    std::function<void(rom_test::HookedSource&, Sparse&, CancelToken&)> hook;
    ErrorKind kind;
    std::string message;
  };
  // The encrypted case overwrites the first 16 bytes of the ExeFS, which hold its first section
  // entry, so .code can no longer be found. The gigabyte case overwrites the last four bytes of
  // the code section, where the footer keeps how much the output grows beyond the input.
  const std::vector<Case> cases = {
      {"encrypted image", [&](Bytes& b) { std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(p.exefs_offset), 16, 0x5A); },
       0, nullptr, ErrorKind::EncryptedInput,
       "no usable decrypted application partition was found: partition 0 has no readable ExeFS .code section; "
       "the ROM may still be encrypted"},
      // The image measured whole, then cut short once the RomFS copy has begun.
      {"file shrank inside the RomFS", nullptr, 0,
       [&](rom_test::HookedSource& s, Sparse& data, CancelToken&) {
         // Reads past the RomFS's first byte are the copy's, not the layout's magic check.
         s.before_read = [&data, &p](std::uint64_t offset, std::size_t) {
           // The extractor was given the full size at the start, so its bounds checks pass and
           // only later reads find the data ending 1 MiB into the RomFS. Setting the same size
           // again on further reads changes nothing.
           if (offset > p.romfs_offset) data.size = p.romfs_offset + 1024 * 1024;
         };
       },
       ErrorKind::InvalidInput, "the ROM ended while extracting RomFS"},
      {"cancelled during the RomFS copy", nullptr, 0,
       [&](rom_test::HookedSource& s, Sparse&, CancelToken& cancel) {
         s.before_read = [&cancel, &p](std::uint64_t offset, std::size_t) {
           // This is the token the extractor was given, so the cancellation arrives while it is
           // copying and the output folder already exists.
           if (offset > p.romfs_offset) cancel.cancel();
         };
       },
       ErrorKind::Cancelled, "The operation was cancelled"},
      {"compressed code claiming gigabytes",
       [&](Bytes& b) { kelvo_fixtures::poke_u32(b, p.code_offset + p.code_size - 4, 0xFFFFFF00u); }, 0, nullptr,
       ErrorKind::InvalidInput, "compressed ExeFS .code declares an invalid output size"},
      // A 600 MiB ExeFS in a 700 MiB partition whose code section claims 528 MiB: inside its
      // bounds, and refused before anything is read into memory.
      {"compressed code section larger than any title's code", grow_code, 0x100000000ull, nullptr,
       ErrorKind::InvalidInput, "compressed ExeFS .code declares an invalid output size"},
      {"plain code section larger than any title's code",
       [&](Bytes& b) {
         grow_code(b);
         // Clears the extended header's flag for compressed code. The same oversized section then
         // takes the plain path, which has its own limit and message.
         b[p.exheader_offset + 0x0D] = 0;
       },
       0x100000000ull, nullptr, ErrorKind::InvalidInput, "ExeFS .code is larger than 512 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so the alterations do not add up.
    Bytes bytes = image;
    if (c.change) c.change(bytes);
    Sparse sparse(bytes);
    sparse.size = c.claimed_size ? c.claimed_size : bytes.size();
    rom_test::HookedSource source(sparse);
    CancelToken cancel;
    if (c.hook) c.hook(source, sparse, cancel);
    // Every case uses the same output path. A folder left behind by one would make the next fail
    // with the message for an existing directory.
    auto r = extract_decrypted_rom_from(source, sparse.size, tmp / "out", cancel);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_FALSE(rom_test::exists_no_follow(tmp / "out"));
  }
}

// The reachable form of a RomFS cut short: the file shrinks while it is being copied.
TEST(ExtractOutput, AFileThatShrinksDuringTheCopyFails) {
  kelvo_test::TempDir tmp;
  const auto card = rom_test::write_card(tmp / "game.3ds", rom_test::test_title(true));
  const auto& p = *card.info.slots[0];
  // Makes the callback shorten the file once only, and records whether that worked.
  bool cut = false;
  auto r = extract_decrypted_rom(card.path, tmp / "out", true, CancelToken(),
                                 [&](std::string_view, std::string_view message) {
                                   if (cut || message.find("romfs.bin") == std::string_view::npos) return;
                                   std::error_code ec;
                                   // Leaves 4096 bytes of the RomFS. If the system refuses to
                                   // shorten an open file, the error code keeps the flag false and
                                   // the next matching message tries again.
                                   fs::resize_file(card.path, p.romfs_offset + 4096, ec);
                                   cut = !ec;
                                 });
  // Must come before the assertions: a file that was never shortened extracts normally, and the
  // expected failure would not occur.
  if (!cut) GTEST_SKIP() << "the image cannot be shortened while it is open here";
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "the ROM ended while extracting RomFS");
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
  EXPECT_FALSE(rom_test::exists_no_follow(tmp / "out"));
}

TEST(ExtractOutput, TildeExpandsUnderUserProfile) {
  kelvo_test::TempDir tmp;
  const auto card = rom_test::write_card(tmp / "game.3ds", rom_test::test_title());
  fs::create_directory(tmp / "home");
  kelvo_test::ScopedEnv profile;
  // Points the profile at a folder inside the temporary one, so the expansion of "~" is
  // predictable and the user's real home is left alone.
  profile.set("USERPROFILE", utf8(tmp / "home"));
  auto r = extract_decrypted_rom(card.path, fs::path("~") / "extracted", true, CancelToken());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->code.path.parent_path(), kelvo_rom::paths::resolve(tmp / "home" / "extracted"));
  EXPECT_TRUE(fs::is_regular_file(tmp / "home" / "extracted" / "romfs.bin"));
}

}  // namespace
