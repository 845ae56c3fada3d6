/*
 * Checks that the fingerprint of a RomFS image depends on the tree it holds and not on how that
 * tree is packed, and that a malformed image is refused with one exact message. Images come from
 * the fixture builders, or, for layouts those cannot express, from assemble() and raw byte
 * vectors. The fixture class writes an image to a temporary file and hands its path to
 * romfs_identity::fingerprint. The result is compared with a fingerprint computed from the tree
 * itself, with a digest of a hand-written description, or with an expected error.
 */
#include <gtest/gtest.h>

#include <functional>

#include "catalog_test_support.hpp"
#include "fixtures/romfs_builder.hpp"
#include "fixtures/romfs_level3.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_catalog/romfs_identity.hpp"
#include "support/temp_dir.hpp"

namespace {

using catalog_test::fails_with;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_fixtures::Level3Image;
using kelvo_fixtures::Level3Packing;
using kelvo_fixtures::Level3Tree;
namespace romfs_identity = kelvo_catalog::romfs_identity;
namespace fx = kelvo_fixtures;

// Ends a sibling, child, file or bucket chain, and marks an empty bucket in a hash table. Zero
// cannot serve for this, because offset 0 is the root folder's record.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

class RomfsFingerprintTest : public ::testing::Test {
 protected:
  // The string is built from an iterator range, so NUL bytes in the image are kept; a C string
  // would end at the first one.
  std::filesystem::path write(const std::vector<std::uint8_t>& bytes, const std::string& name = "romfs.bin") {
    const auto path = dir_ / name;
    kelvo_test::write_file(path, std::string(bytes.begin(), bytes.end()));
    return path;
  }
  // Calls within one test reuse the name romfs.bin, so only the last image stays on disk. Compare
  // the returned results, not the files.
  kelvo_base::Result<romfs_identity::RomfsFingerprint> of(const std::vector<std::uint8_t>& bytes) {
    return romfs_identity::fingerprint(write(bytes), CancelToken());
  }
  // GoogleTest builds a new fixture object for each test, so no image is carried over from one
  // test to the next.
  kelvo_test::TempDir dir_;
};

// Folder "a" is not listed and comes into being as the parent of "a/c" and of two files. The
// damage cases rely on these names, sizes and positions: "b/three.bin" has 100 bytes, "top.bin"
// has 20, and "a/c/empty.bin" has none.
Level3Tree small_tree() {
  Level3Tree t;
  t.directories = {"b", "a/c"};
  t.files = {{"a/one.bin", fx::seeded_bytes(40, 1)},
             {"a/two.bin", fx::seeded_bytes(7, 2)},
             {"b/three.bin", fx::seeded_bytes(100, 3)},
             {"top.bin", fx::seeded_bytes(20, 4)},
             {"a/c/empty.bin", {}}};
  return t;
}

std::string description_digest(const std::string& description) {
  // The NUL between tag and description is appended as a char, since inside a literal it would end
  // the string. The view below takes its length from the string, so the NUL and all that follows
  // it are hashed.
  std::string tagged = std::string("ostrelin-romfs-tree-v1") + '\0' + description;
  return kelvo_base::hashing::sha256_hex(std::string_view(tagged));
}

TEST_F(RomfsFingerprintTest, EveryPackingOfOneTreeGivesTheTreesFingerprint) {
  const Level3Tree tree = fx::sample_level3_tree(5);
  // Computed from the tree alone, so the expected value is the same for each packing below.
  const fx::TreeFingerprint want = fx::tree_fingerprint(tree);
  const struct {
    const char* name;
    Level3Packing packing;
  } packings[] = {
      {"default", {}},
      {"one bucket each", {.dir_buckets = 1, .file_buckets = 1}},
      {"many buckets", {.dir_buckets = 97, .file_buckets = 5}},
      {"reverse record order", {.reverse_order = true}},
      {"gaps between file data", {.data_gap = 64}},
      {"gaps between areas", {.table_gap = 12}},
      {"bare Level 3", {.ivfc = false}},
      {"everything at once", {.dir_buckets = 2, .file_buckets = 31, .reverse_order = true, .data_gap = 4096,
                              .table_gap = 100, .ivfc = false}},
  };
  std::vector<std::uint8_t> first_bytes;
  for (const auto& p : packings) {
    // A member left out of a packing's initializer keeps its default, so the single-option rows
    // each show the effect of one kind of change.
    const auto image = fx::build_level3(tree, p.packing);
    auto fp = of(image.bytes);
    // Stops the test here on failure, because the lines below dereference the result. GoogleTest
    // evaluates the streamed text only when the check fails, so error() is not called on a
    // success.
    ASSERT_TRUE(fp.has_value()) << p.name << ": " << fp.error().message;
    EXPECT_EQ(fp->sha256, want.sha256) << p.name;
    EXPECT_EQ(fp->files, 9u) << p.name;
    EXPECT_EQ(fp->directories, want.directories) << p.name;
    EXPECT_EQ(fp->payload_bytes, want.payload_bytes) << p.name;
    // The first image is the reference, and each later one must differ from it. Without this, a
    // packing option that had no effect would let its row pass while proving nothing.
    if (first_bytes.empty()) first_bytes = image.bytes;
    else EXPECT_NE(image.bytes, first_bytes) << p.name << " packs the same bytes";
  }
}

TEST_F(RomfsFingerprintTest, AnImageOfTheGameImageBuilderHasItsTreesFingerprint) {
  // The game-image fixtures pack their RomFS with a builder of their own.
  const fx::RomfsTree tree = fx::sample_tree(300000, 9);
  Level3Tree same;
  // Drops one leading slash, so "/a/b" becomes "a/b" and "/" becomes the empty path; a path
  // without the slash stays as it is. Level3Tree paths are relative to the root.
  const auto relative = [](const std::string& p) { return p.starts_with("/") ? p.substr(1) : p; };
  for (const auto& folder : tree.folders) same.directories.push_back(relative(folder));
  for (const auto& file : tree.files) same.files.push_back({relative(file.path), fx::file_content(file)});
  auto fp = of(fx::build_romfs(tree));
  ASSERT_TRUE(fp.has_value()) << fp.error().message;
  const fx::TreeFingerprint want = fx::tree_fingerprint(same);
  EXPECT_EQ(fp->sha256, want.sha256);
  EXPECT_EQ(fp->files, want.files);
  EXPECT_EQ(fp->directories, want.directories);
  EXPECT_EQ(fp->payload_bytes, want.payload_bytes);
}

TEST_F(RomfsFingerprintTest, TheDescriptionIsTheTaggedCompactEntryList) {
  // Only the root.
  auto root_only = of(fx::build_level3(Level3Tree{}).bytes);
  ASSERT_TRUE(root_only.has_value()) << root_only.error().message;
  // The root is described by an empty path and is counted, so a tree with nothing in it still has
  // one directory.
  EXPECT_EQ(root_only->sha256, description_digest(R"([["directory",""]])"));
  EXPECT_EQ(root_only->directories, 1u);
  EXPECT_EQ(root_only->files, 0u);
  EXPECT_EQ(root_only->payload_bytes, 0u);

  // One 3-byte file in the root.
  Level3Tree one;
  one.files = {{"a.bin", {'a', 'b', 'c'}}};
  const std::string abc = kelvo_base::hashing::sha256_hex(std::string_view("abc"));
  auto fp = of(fx::build_level3(one).bytes);
  ASSERT_TRUE(fp.has_value()) << fp.error().message;
  // The raw string is closed and reopened around the digest. The entry reads: kind, path, size 3,
  // SHA-256 of the content.
  EXPECT_EQ(fp->sha256, description_digest(R"([["directory",""],["file","a.bin",3,")" + abc + R"("]])"));

  // Names outside ASCII are written as escapes of their UTF-16 units, folders before files and
  // each kind by the bytes of its path.
  Level3Tree named;
  named.directories = {"\xC3\xA9"};                                       // "é"
  named.files = {{"\xF0\x9F\x98\x80", {}}, {"B", {}}, {"a/b", {}}};       // U+1F600, "B", "a/b"
  const std::string empty = kelvo_base::hashing::sha256_hex(std::string_view(""));
  fp = of(fx::build_level3(named).bytes);
  ASSERT_TRUE(fp.has_value()) << fp.error().message;
  // "B" (0x42) comes before "a/b" (0x61), which comes before U+1F600 (first byte 0xF0), so the
  // order is by byte and ignores case and depth. Folder "a" appears although the tree never lists
  // it. U+1F600 lies above 0xFFFF and so takes two escapes, d83d and de00.
  EXPECT_EQ(fp->sha256, description_digest(R"([["directory",""],["directory","a"],["directory","\u00e9"],)"
                                           R"(["file","B",0,")" + empty + R"("],["file","a/b",0,")" + empty +
                                           R"("],["file","\ud83d\ude00",0,")" + empty + R"("]])"));

  const auto value = fp->to_value();
  ASSERT_TRUE(value.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : *value.as_object()) keys.push_back(k);
  // Comparing vectors fixes the order of the members as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"sha256", "files", "directories", "payload_bytes"}));
  EXPECT_EQ(value.as_object()->find("files")->as_u64(), 3u);
  EXPECT_TRUE(value.as_object()->find("files")->is_uint());
}

TEST_F(RomfsFingerprintTest, ContentAndNamesChangeTheFingerprint) {
  const Level3Tree base = small_tree();
  const auto want = of(fx::build_level3(base).bytes);
  ASSERT_TRUE(want.has_value());
  Level3Tree renamed = base;
  // Each variant keeps the number of files and the payload size of the base: one letter changes
  // case, one bit flips in the middle of a 100-byte file, and one file changes folder. The counts
  // therefore cannot explain a different digest.
  renamed.files[1].path = "a/twO.bin";
  Level3Tree changed = base;
  changed.files[2].data[50] ^= 1;
  Level3Tree moved = base;
  moved.files[3].path = "b/top.bin";
  for (const auto* variant : {&renamed, &changed, &moved}) {
    auto fp = of(fx::build_level3(*variant).bytes);
    ASSERT_TRUE(fp.has_value()) << fp.error().message;
    EXPECT_NE(fp->sha256, want->sha256);
  }
}

// A Level-3 image put together record by record, for damage the builder cannot express.
struct RawDir {
  // The offset says where the record starts in the folder metadata and is not stored in the
  // record. Sibling, child and file lead through the tree, while next links the records that share
  // a hash bucket.
  std::uint32_t offset, parent, sibling = kNone, child = kNone, file = kNone, next = kNone;
  std::u16string name = {};
};

struct RawFile {
  std::uint32_t offset, parent, sibling = kNone;
  // The data offset counts from the start of the data area, not of the image. Both values are 64
  // bits wide and are stored as two words, low word first.
  std::uint64_t data_offset = 0, size = 0;
  std::uint32_t next = kNone;
  std::u16string name = {};
};

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  // Growing on demand lets records be written at far-apart offsets; the gap between them is filled
  // with zeros. Bytes already there are overwritten, so records may overlap on purpose.
  if (b.size() < at + 4) b.resize(at + 4);
  // Little-endian: 0x10004 is stored as 04 00 01 00.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Stores UTF-16 units low byte first, without terminator or padding. Units are not checked, so an
// invalid name can be written too.
void put_name(std::vector<std::uint8_t>& b, std::size_t at, const std::u16string& name) {
  if (b.size() < at + 2 * name.size()) b.resize(at + 2 * name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    b[at + 2 * i] = static_cast<std::uint8_t>(name[i]);
    b[at + 2 * i + 1] = static_cast<std::uint8_t>(name[i] >> 8);
  }
}

// Builds a bare Level 3 without an IVFC header. Nothing is validated or derived: links, offsets
// and buckets go in as given, and with the default tables no record can be looked up. A case that
// should get past the lookup checks must pass its own tables.
std::vector<std::uint8_t> assemble(const std::vector<RawDir>& dirs, const std::vector<RawFile>& files,
                                   std::vector<std::uint32_t> dir_table = {kNone},
                                   std::vector<std::uint32_t> file_table = {kNone}, std::size_t data_size = 0) {
  std::vector<std::uint8_t> dmeta, fmeta;
  for (const auto& d : dirs) {
    put32(dmeta, d.offset, d.parent);
    put32(dmeta, d.offset + 4, d.sibling);
    put32(dmeta, d.offset + 8, d.child);
    put32(dmeta, d.offset + 12, d.file);
    put32(dmeta, d.offset + 16, d.next);
    // The length is in bytes, twice the number of UTF-16 units: "dup" gives 6.
    put32(dmeta, d.offset + 20, static_cast<std::uint32_t>(2 * d.name.size()));
    put_name(dmeta, d.offset + 24, d.name);
  }
  for (const auto& f : files) {
    put32(fmeta, f.offset, f.parent);
    put32(fmeta, f.offset + 4, f.sibling);
    put32(fmeta, f.offset + 8, static_cast<std::uint32_t>(f.data_offset));
    put32(fmeta, f.offset + 12, static_cast<std::uint32_t>(f.data_offset >> 32));
    put32(fmeta, f.offset + 16, static_cast<std::uint32_t>(f.size));
    put32(fmeta, f.offset + 20, static_cast<std::uint32_t>(f.size >> 32));
    put32(fmeta, f.offset + 24, f.next);
    put32(fmeta, f.offset + 28, static_cast<std::uint32_t>(2 * f.name.size()));
    put_name(fmeta, f.offset + 32, f.name);
  }
  // Rounds up to a multiple of 4 with a minimum of 4, because empty or unaligned areas are refused
  // for their bounds before any record is looked at. A root named "r" takes 24 + 2 = 26 bytes and
  // becomes 28; no files at all still gives 4 zero bytes.
  dmeta.resize((std::max<std::size_t>(dmeta.size(), 4) + 3) / 4 * 4);
  fmeta.resize((std::max<std::size_t>(fmeta.size(), 4) + 3) / 4 * 4);
  std::vector<std::uint8_t> out(40);
  // Fills in the header word with the area's offset and the next word with its length. The offset
  // is the size of the output so far, so it has to be taken before the bytes are appended.
  const auto area = [&](const std::vector<std::uint8_t>& bytes, int word) {
    put32(out, 4 * word, static_cast<std::uint32_t>(out.size()));
    put32(out, 4 * word + 4, static_cast<std::uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
  };
  const auto table = [](const std::vector<std::uint32_t>& words) {
    std::vector<std::uint8_t> b;
    for (std::size_t i = 0; i < words.size(); ++i) put32(b, 4 * i, words[i]);
    return b;
  };
  put32(out, 0, 40);
  // The calls must run in this order, since areas whose offsets do not ascend are refused.
  area(table(dir_table), 1);
  area(dmeta, 3);
  area(table(file_table), 5);
  area(fmeta, 7);
  // Data must start on a multiple of 16, so the padding comes before its offset is recorded. A
  // nameless root, one bucket per table and no files give 40 + 4 + 24 + 4 + 4 = 76, rounded up to
  // 80.
  out.resize((out.size() + 15) / 16 * 16);
  put32(out, 36, static_cast<std::uint32_t>(out.size()));
  out.resize(out.size() + data_size, 0x5A);
  return out;
}

struct Damage {
  const char* name;
  // Edits a private copy of the intact image in place.
  std::function<void(Level3Image&)> apply;
  const char* message;
};

// Each entry breaks one thing in the image of small_tree(), with values picked to get past earlier
// checks. A length of 0x1000004 is still a multiple of 4 and so meets only the 16 MiB limit, while
// 0x100000 is under that limit and fails for running past the image.
std::vector<Damage> damages() {
  using W = fx::Level3Word;
  // The numbers given to dir_field and file_field are the byte positions that assemble() writes: 8
  // is a folder's first child and 20 its name length, while 16 is a file's size, 24 its bucket
  // link and 28 its name length. The put and get helpers take offsets without the base; direct
  // access to bytes has to add it.
  return {
      {"header length", [](Level3Image& i) { i.put_u32(0, 44); }, "Invalid RomFS Level-3 header"},
      {"table inside the header", [](Level3Image& i) { i.put_u32(4 * W::kDirHashOffset, 36); },
       "Invalid RomFS metadata bounds"},
      {"unaligned area", [](Level3Image& i) { i.put_u32(4 * W::kDirMetaOffset, i.header[W::kDirMetaOffset] + 2); },
       "Invalid RomFS metadata bounds"},
      {"empty area", [](Level3Image& i) { i.put_u32(4 * W::kDirMetaLength, 0); }, "Invalid RomFS metadata bounds"},
      {"area over 16 MiB", [](Level3Image& i) { i.put_u32(4 * W::kFileMetaLength, 0x1000004); },
       "Invalid RomFS metadata bounds"},
      {"areas out of order",
       [](Level3Image& i) { i.put_u32(4 * W::kFileHashOffset, i.header[W::kDirMetaOffset]); },
       "Invalid RomFS metadata bounds"},
      {"area past the image", [](Level3Image& i) { i.put_u32(4 * W::kFileMetaLength, 0x100000); },
       "RomFS extent outside image"},
      {"hash table of 6 bytes", [](Level3Image& i) { i.put_u32(4 * W::kDirHashLength, 6); },
       "Invalid RomFS data bounds"},
      {"unaligned data", [](Level3Image& i) { i.put_u32(4 * W::kDataOffset, i.header[W::kDataOffset] + 8); },
       "Invalid RomFS data bounds"},
      {"data inside the metadata",
       [](Level3Image& i) { i.put_u32(4 * W::kDataOffset, (i.header[W::kFileMetaOffset] & ~15u)); },
       "Invalid RomFS data bounds"},
      {"data past the image", [](Level3Image& i) { i.put_u32(4 * W::kDataOffset, 0x1000000); },
       "Invalid RomFS data bounds"},
      {"unaligned child", [](Level3Image& i) { i.put_u32(i.dir_field("", 8), i.dir_offsets.at("a") + 2); },
       "Invalid RomFS record"},
      {"child past the area", [](Level3Image& i) { i.put_u32(i.dir_field("", 8), i.header[W::kDirMetaLength]); },
       "Invalid RomFS record"},
      {"odd name length", [](Level3Image& i) { i.put_u32(i.dir_field("b", 20), 3); }, "Invalid RomFS name bounds"},
      {"name past the area", [](Level3Image& i) { i.put_u32(i.file_field("top.bin", 28), 0x10000); },
       "Invalid RomFS name bounds"},
      {"slash in a name", [](Level3Image& i) { i.bytes[i.base + i.file_field("top.bin", 32)] = '/'; },
       "Invalid RomFS name"},
      {"backslash in a name", [](Level3Image& i) { i.bytes[i.base + i.file_field("top.bin", 32)] = '\\'; },
       "Invalid RomFS name"},
      {"NUL in a name", [](Level3Image& i) { i.bytes[i.base + i.dir_field("b", 24)] = 0; }, "Invalid RomFS name"},
      {"unpaired surrogate",
       [](Level3Image& i) {
         // Stores 0xD800, a high surrogate, in place of the "t". The next unit is "w", which is no
         // low surrogate, so the pair stays incomplete.
         i.bytes[i.base + i.file_field("a/two.bin", 32)] = 0x00;
         i.bytes[i.base + i.file_field("a/two.bin", 33)] = 0xD8;
       },
       "Invalid RomFS name"},
      {"child pointing at the root", [](Level3Image& i) { i.put_u32(i.dir_field("a/c", 8), 0); },
       "Cyclic RomFS directory"},
      {"root with a sibling", [](Level3Image& i) { i.put_u32(i.dir_field("", 4), i.dir_offsets.at("b")); },
       "Invalid RomFS ancestry"},
      {"wrong parent", [](Level3Image& i) { i.put_u32(i.dir_field("a/c", 0), 0); }, "Invalid RomFS ancestry"},
      {"folder without a name", [](Level3Image& i) { i.put_u32(i.dir_field("b", 20), 0); },
       "Invalid RomFS ancestry"},
      {"file chain loop",
       [](Level3Image& i) { i.put_u32(i.file_field("a/two.bin", 4), i.file_offsets.at("a/one.bin")); },
       "Cyclic RomFS file"},
      {"file with a wrong parent", [](Level3Image& i) { i.put_u32(i.file_field("top.bin", 0), i.dir_offsets.at("b")); },
       "Invalid RomFS file bounds or ancestry"},
      {"file without a name", [](Level3Image& i) { i.put_u32(i.file_field("top.bin", 28), 0); },
       "Invalid RomFS file bounds or ancestry"},
      {"data past the end of the image", [](Level3Image& i) { i.put_u64(i.file_field("b/three.bin", 16), 101 + 4096); },
       "Invalid RomFS file bounds or ancestry"},
      {"data size overflowing", [](Level3Image& i) { i.put_u64(i.file_field("b/three.bin", 16), ~0ull); },
       "Invalid RomFS file bounds or ancestry"},
      {"record outside the tree in a bucket",
       [](Level3Image& i) {
         // Every bucket head moved to an offset no record has.
         for (std::uint32_t b = 0; b < i.header[fx::kFileHashLength] / 4; ++b)
           if (i.get_u32(i.header[fx::kFileHashOffset] + 4 * b) != kNone)
             i.put_u32(i.header[fx::kFileHashOffset] + 4 * b, 4);
       },
       "Invalid RomFS hash chain"},
      {"chain reaching a record twice",
       [](Level3Image& i) { i.put_u32(i.file_field("top.bin", 24), i.file_offsets.at("top.bin")); },
       "Invalid RomFS hash chain"},
      {"record in the wrong bucket",
       [](Level3Image& i) {
         const std::uint64_t t = i.header[fx::kDirHashOffset];
         const std::uint32_t n = i.header[fx::kDirHashLength] / 4;
         // Kept before the loop overwrites it. The heads rotate by one place, so x, y, z becomes
         // y, z, x: the chains stay whole but sit in buckets their names do not hash to.
         const std::uint32_t first = i.get_u32(t);
         for (std::uint32_t b = 0; b + 1 < n; ++b) i.put_u32(t + 4 * b, i.get_u32(t + 4 * (b + 1)));
         i.put_u32(t + 4 * (n - 1), first);
       },
       "Incorrect RomFS hash bucket"},
      {"record missing from every bucket",
       [](Level3Image& i) {
         // Drop the last record of the chain that holds "b/three.bin".
         i.put_u32(i.file_field("b/three.bin", 24), kNone);
         // The record may be reached from a bucket head or from another record's link, so both are
         // searched and cut. The folder's own file chain is left alone, which is why the walk
         // still finds the file and the lookup does not.
         for (std::uint32_t b = 0; b < i.header[fx::kFileHashLength] / 4; ++b)
           if (i.get_u32(i.header[fx::kFileHashOffset] + 4 * b) == i.file_offsets.at("b/three.bin"))
             i.put_u32(i.header[fx::kFileHashOffset] + 4 * b, kNone);
         for (const auto& [path, offset] : i.file_offsets)
           if (i.get_u32(i.file_field(path, 24)) == i.file_offsets.at("b/three.bin"))
             i.put_u32(i.file_field(path, 24), kNone);
       },
       "RomFS traversal and lookup differ"},
      {"two files sharing data",
       [](Level3Image& i) {
         // Moves the 100-byte file to start 4 bytes into the 20-byte "top.bin", so 16 bytes belong
         // to both. file_data() counts from the start of Level 3, and the field from the start of
         // the data area, hence the subtraction.
         i.put_u64(i.file_field("b/three.bin", 8), i.file_data("top.bin") - i.header[fx::kDataOffset] + 4);
       },
       "Overlapping RomFS payloads"},
      {"empty file inside another's data",
       [](Level3Image& i) {
         // One byte past the start lies strictly inside the other file. That is refused even
         // though an empty file owns no bytes; the edges are allowed, as the next test shows.
         i.put_u64(i.file_field("a/c/empty.bin", 8), i.file_data("b/three.bin") - i.header[fx::kDataOffset] + 1);
       },
       "Overlapping RomFS payloads"},
  };
}

TEST_F(RomfsFingerprintTest, EachDamagedImageIsRefusedWithItsReason) {
  // One bucket for the files, so that a record moved elsewhere is always found in a wrong one;
  // many for the folders, so that rotating the heads moves every record.
  const Level3Packing packing{.dir_buckets = 3, .file_buckets = 5};
  const auto intact = fx::build_level3(small_tree(), packing);
  // The undamaged image has to pass first, or the refusals below could have another cause than the
  // damage.
  ASSERT_TRUE(of(intact.bytes).has_value());
  for (const auto& d : damages()) {
    // A fresh copy for each entry keeps damages from adding up.
    Level3Image image = intact;
    d.apply(image);
    auto fp = of(image.bytes);
    EXPECT_TRUE(fails_with(fp, {ErrorKind::InvalidInput, d.message})) << d.name;
  }
}

TEST_F(RomfsFingerprintTest, EmptyFilesMayTouchOtherDataAtItsEdges) {
  const auto intact = fx::build_level3(small_tree());
  const std::uint64_t data = intact.header[fx::kDataOffset];
  const std::uint64_t three = intact.file_data("b/three.bin") - data;
  const std::uint64_t one = intact.file_data("a/one.bin") - data;
  // The start of a file, the position just after its 100 bytes, and the start of another file: an
  // empty file may sit at each of these.
  for (std::uint64_t at : {three, three + 100, one}) {
    Level3Image image = intact;
    image.put_u64(image.file_field("a/c/empty.bin", 8), at);
    auto fp = of(image.bytes);
    EXPECT_TRUE(fp.has_value()) << at << ": " << fp.error().message;
  }
  // Two empty files at one offset.
  Level3Tree two = small_tree();
  two.files.push_back({"a/c/empty2.bin", {}});
  Level3Image image = fx::build_level3(two);
  image.put_u64(image.file_field("a/c/empty2.bin", 8), image.file_data("a/c/empty.bin") - image.header[fx::kDataOffset]);
  EXPECT_TRUE(of(image.bytes).has_value());
}

TEST_F(RomfsFingerprintTest, ShortFilesLieOutsideTheImage) {
  // Has the magic but only 0x800 bytes, while Level 3 is looked for at 0x1000.
  std::vector<std::uint8_t> ivfc_short(0x800, 0);
  ivfc_short[0] = 'I', ivfc_short[1] = 'V', ivfc_short[2] = 'F', ivfc_short[3] = 'C';
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty file", {}},
      {"shorter than the header", std::vector<std::uint8_t>(39, 0)},
      {"IVFC shorter than its Level-3 offset", ivfc_short},
      {"IVFC alone", {'I', 'V', 'F', 'C'}},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(fails_with(of(c.bytes), {ErrorKind::InvalidInput, "RomFS extent outside image"})) << c.name;
}

TEST_F(RomfsFingerprintTest, RefusalsOnlyARecordByRecordImageCanShow) {
  // A one-letter name makes the record at 0x10004 end at 0x1001E, just before the next one at
  // 0x10020.
  const std::u16string p = u"p";
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message;
  } cases[] = {
      {"root with a name", assemble({RawDir{.offset = 0, .parent = 0, .name = u"r"}}, {}),
       "Invalid RomFS ancestry"},
      {"two folders of one name",
       assemble({RawDir{.offset = 0, .parent = 0, .child = 24},
                 RawDir{.offset = 24, .parent = 0, .sibling = 56, .name = u"dup"},
                 RawDir{.offset = 56, .parent = 0, .name = u"dup"}},
                {}, {0, 24, 56}),
       "Duplicate RomFS path"},
      {"file table not empty without files", assemble({RawDir{.offset = 0, .parent = 0}}, {}, {0}, {0}),
       "Invalid RomFS hash chain"},
      // The name of one folder runs over the fixed fields of the next one. Offsets above 64 KiB
      // make those fields valid UTF-16 without a NUL.
      {"records sharing bytes",
       assemble({RawDir{.offset = 0, .parent = 0, .child = 0x10004},
                 RawDir{.offset = 0x10004, .parent = 0, .child = 0x10020, .name = p},
                 RawDir{.offset = 0x10020, .parent = 0x10004, .sibling = 0x10038,
                        .name = std::u16string{0x0004, 0x0001, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
                                               0xFFFF, 0xFFFF}},
                 RawDir{.offset = 0x10038, .parent = 0x10004, .name = u"b"}},
                {}),
       "Overlapping RomFS records"},
  };
  // The ten-unit name starts at 0x10020 + 24 = 0x10038, where the next record begins, and covers
  // its first 20 bytes. Its units spell out that record's parent, 0x10004, and four empty links,
  // so both records read back intact and only the overlap is wrong.
  for (const auto& c : cases)
    EXPECT_TRUE(fails_with(of(c.bytes), {ErrorKind::InvalidInput, c.message})) << c.name;
}

TEST_F(RomfsFingerprintTest, IvfcAndBareFormsOfOneLevel3AgreeAndOnlyIvfcMovesTheBase) {
  const auto bare = fx::build_level3(small_tree(), {.ivfc = false});
  // Apart from the magic the first 0x1000 bytes are zero, so the match below also shows that the
  // fingerprint does not depend on the other IVFC fields.
  std::vector<std::uint8_t> wrapped(0x1000, 0);
  wrapped[0] = 'I', wrapped[1] = 'V', wrapped[2] = 'F', wrapped[3] = 'C';
  wrapped.insert(wrapped.end(), bare.bytes.begin(), bare.bytes.end());
  auto a = of(bare.bytes);
  auto b = of(wrapped);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->sha256, b->sha256);
  // "ivfc" in lower case is no IVFC magic: the same bytes are read from offset 0 and fail.
  wrapped[0] = 'i';
  // The first word is now the altered magic, where a bare Level 3 must hold its header length of
  // 40.
  EXPECT_TRUE(fails_with(of(wrapped), {ErrorKind::InvalidInput, "Invalid RomFS Level-3 header"}));
}

TEST_F(RomfsFingerprintTest, AMissingFileCannotBeRead) {
  const auto path = dir_ / "absent.bin";
  auto fp = romfs_identity::fingerprint(path, CancelToken());
  ASSERT_FALSE(fp.has_value());
  EXPECT_EQ(fp.error().kind, ErrorKind::InvalidInput);
  // Only the beginning is compared; the reason after the colon is left open.
  EXPECT_TRUE(fp.error().message.starts_with("Cannot read " + kelvo_base::os::path_to_utf8(path) + ": "))
      << fp.error().message;
}

TEST_F(RomfsFingerprintTest, ACancelledTokenStopsTheFingerprint) {
  CancelToken cancel;
  cancel.cancel();
  // The image is intact, so the cancelled token is the only cause for an error.
  auto fp = romfs_identity::fingerprint(write(fx::build_level3(small_tree()).bytes), cancel);
  EXPECT_TRUE(fails_with(fp, {ErrorKind::Cancelled, "The operation was cancelled"}));
}

}  // namespace
