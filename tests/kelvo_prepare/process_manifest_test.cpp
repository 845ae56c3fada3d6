/*
 * Builds process manifests from synthetic inputs and checks the resulting JSON, the refusals and
 * how many bytes were read on the way. The fixture puts an ExHeader, a code.bin and a RomFS image
 * into a temporary folder; the first two come from one ExheaderFields value, so they agree until a
 * case changes something. Limits are covered by tables whose rows alter a good input and name the
 * expected message. Read costs are differences of the running total os::bytes_read_total(), which
 * has to be sampled before the call under test.
 */
#include <gtest/gtest.h>

#include <functional>

#include "fixtures/exheader.hpp"
#include "fixtures/romfs_builder.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_prepare/hash_cache.hpp"
#include "kelvo_prepare/paths.hpp"
#include "kelvo_prepare/process_manifest.hpp"
#include "support/json_print.hpp"
#include "support/remove_all.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace fx = kelvo_fixtures;
namespace os = kelvo_base::os;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_prepare::process_manifest::build_manifest;

std::string bytes_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }
std::string text(const fs::path& p) { return *kelvo_prepare::paths::path_string(*kelvo_prepare::paths::resolve(p)); }

// A RomFS image shared by the cases: its content does not matter here, only its two forms.
const std::vector<std::uint8_t>& ivfc_image() {
  // Built on the first call and then shared, so repeated SetUp calls cost one file write and not a
  // new image. The tree arguments match those of the bare Level-3 image in the first test, so both
  // forms carry the same tree.
  static const std::vector<std::uint8_t> image = fx::build_romfs(fx::sample_tree(0x3000, 5));
  return image;
}

// Members are public because the FileRefusal lambdas reach them through a ManifestTest&. A TEST_F
// body belongs to a class derived from the fixture, and C++ does not let a derived class use
// protected members through a reference to its base.
class ManifestTest : public ::testing::Test {
 public:
  void SetUp() override { kelvo_test::write_file(romfs_, bytes_of(ivfc_image())); }
  // Writes the ExHeader and a matching code.bin, applies the case's change, builds.
  kelvo_base::Result<JsonObject> build(const fx::ExheaderFields& f,
                                       const std::function<void()>& after_write = {}) {
    kelvo_test::write_file(exheader_, bytes_of(fx::build_exheader(f)));
    kelvo_test::write_file(code_, bytes_of(fx::code_for(f)));
    // Both files are on disk before the hook runs, so a hook that deletes or overwrites one of
    // them has the last word.
    if (after_write) after_write();
    return build_manifest(exheader_, code_, romfs_, CancelToken());
  }
  static const JsonObject& member(const JsonObject& o, std::string_view key) { return *o.find(key)->as_object(); }

  // Declared first because members are initialised in declaration order and the paths below are
  // built from it.
  kelvo_test::TempDir t_;
  fs::path exheader_ = t_ / "exheader.bin";
  fs::path code_ = t_ / "code.bin";
  fs::path romfs_ = t_ / "romfs.bin";
};

TEST_F(ManifestTest, SourceNamesTheResolvedInputsAndTheServiceWindow) {
  fx::ExheaderFields f;
  f.file_size = 0xA00;  // the digest covers the whole file, not only the fields
  kelvo_test::write_file(exheader_, bytes_of(fx::build_exheader(f)));
  kelvo_test::write_file(code_, bytes_of(fx::code_for(f)));
  // A real folder, since POSIX looks up "sub" before it follows the "..". The recorded path must
  // come out without the detour.
  fs::create_directory(t_ / "sub");
  auto m = build_manifest(t_ / "sub" / ".." / "exheader.bin", code_, romfs_, CancelToken());
  ASSERT_TRUE(m) << m.error().message;
  const JsonObject& source = member(*m, "source");
  EXPECT_EQ(*source.find("exheader_path"), JsonValue(text(exheader_)));
  EXPECT_EQ(*source.find("exheader_sha256"), JsonValue(kelvo_base::hashing::sha256_hex(bytes_of(fx::build_exheader(f)))));
  EXPECT_EQ(*source.find("code_bin_size"), JsonValue(0x6000));
  EXPECT_EQ(*source.find("romfs_image_file_size"), JsonValue(ivfc_image().size()));
  // The raw image starts with a 4096-byte IVFC superblock, so the service window begins after it
  // and is 4096 bytes shorter than the file.
  EXPECT_EQ(*source.find("romfs_service_offset"), JsonValue(4096));
  EXPECT_EQ(*source.find("romfs_service_size"), JsonValue(ivfc_image().size() - 4096));

  // The Level-3 part alone is served whole.
  const auto level3 = fx::build_romfs_level3(fx::sample_tree(0x3000, 5));
  kelvo_test::write_file(romfs_, bytes_of(level3));
  m = build_manifest(exheader_, code_, romfs_, CancelToken());
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(*member(*m, "source").find("romfs_service_offset"), JsonValue(0));
  EXPECT_EQ(*member(*m, "source").find("romfs_service_size"), JsonValue(level3.size()));
}

// The fields that depend on the memory mode and the stack, read back from the document.
TEST_F(ManifestTest, MemoryModeAndStackShapeTheProcess) {
  // The low four bits of the byte pick the mode: 0xF0 gives the same size as 0x00, and 0x17 counts
  // as mode 7 with 0xB200000 bytes, which is 178 MiB. The high bits must have no effect.
  struct Case {
    std::uint8_t mode_byte;
    std::uint64_t application;
  };
  for (const Case& c : {Case{0x00, 0x4000000}, Case{0xF0, 0x4000000}, Case{0x02, 0x6000000}, Case{0x17, 0xB200000}}) {
    fx::ExheaderFields f;
    f.memory_mode = c.mode_byte;
    auto m = build(f);
    ASSERT_TRUE(m) << m.error().message;
    const JsonObject& process = member(*m, "process");
    EXPECT_EQ(*member(process, "linear_heap").find("size"), JsonValue(c.application));
    EXPECT_EQ((*member(process, "resource_limit").find("limit_values")->as_array())[1], JsonValue(c.application));
  }
  // The committed memory counts code, BSS and stack: one more stack page, 4096 more.
  fx::ExheaderFields f;
  // One byte of BSS still takes a whole page, hence the 0x1000 in the sum below.
  f.bss_size = 1;
  auto small = build(f);
  f.stack_size += 0x1000;
  auto large = build(f);
  ASSERT_TRUE(small && large);
  auto committed = [](const JsonObject& m) {
    return *(*member(member(m, "process"), "resource_limit").find("initial_values")->as_array())[1].as_u64();
  };
  // Six code pages, one BSS page and the default four stack pages: 0x6000 + 0x1000 + 0x4000 =
  // 0xB000. The larger stack brings it to 0xC000.
  EXPECT_EQ(committed(*small), 0x6000u + 0x1000u + 0x4000u);
  EXPECT_EQ(committed(*large), committed(*small) + 0x1000u);
  // The stack hangs down from 0x10000000, so growing it from 0x4000 to 0x5000 moves its base from
  // 0x0FFFC000 to 0x0FFFB000.
  EXPECT_EQ(*member(*large, "primary_thread").find("stack_base_address"), JsonValue(0x10000000 - 0x5000));
}

struct Refusal {
  const char* name;
  std::function<void(fx::ExheaderFields&)> fields;
  std::string message;  // empty: accepted
};

// Every consistency check, each with the value that just passes beside the one that fails.
TEST_F(ManifestTest, InconsistentInputsAreRefused) {
  // In the stack rows, data at 0x0FFF7000 ends at 0x0FFF7000 + 0x4000 = 0x0FFFB000, one page under
  // the stack base 0x0FFFC000, and passes. Data at 0x0FFF8000 ends exactly on the base and is
  // refused, so touching counts as a collision. A stack of 0x10001000 bytes is larger than the
  // address it hangs from, where an unsigned subtraction would wrap, and it must be refused too.
  // The title with a NUL inside needs its explicit length, or the string would end at the NUL and
  // the bytes behind it would not reach the ExHeader.
  const std::vector<Refusal> cases = {
      {"text unaligned", [](auto& f) { f.text.address += 0x10; }, "text address is not page aligned"},
      {"ro unaligned", [](auto& f) { f.ro.address += 1; }, "ro address is not page aligned"},
      {"data unaligned", [](auto& f) { f.data.address += 0x800; }, "data address is not page aligned"},
      {"text without pages", [](auto& f) { f.text.pages = 0; f.text.size = 0; }, "text has no physical pages"},
      {"data without pages", [](auto& f) { f.data.pages = 0; f.data.size = 0; }, "data has no physical pages"},
      {"text code fills its pages", [](auto& f) { f.text.size = 0x3000; }, ""},
      {"text code one byte over", [](auto& f) { f.text.size = 0x3001; }, "text code size exceeds mapped pages"},
      {"ro code over", [](auto& f) { f.ro.size = 0x1001; }, "ro code size exceeds mapped pages"},
      {"text reaches into ro", [](auto& f) { f.ro.address = 0x00102000; f.data.address = 0x00103000; },
       "text and ro virtual ranges overlap"},
      {"ro reaches into data", [](auto& f) { f.data.address = 0x00103000; }, "ro and data virtual ranges overlap"},
      {"segments apart", [](auto& f) { f.ro.address = 0x00200000; f.data.address = 0x00300000; }, ""},
      {"stack of one page", [](auto& f) { f.stack_size = 0x1000; }, ""},
      {"stack zero", [](auto& f) { f.stack_size = 0; }, "main stack size is zero or not page aligned"},
      {"stack unaligned", [](auto& f) { f.stack_size = 0x1001; }, "main stack size is zero or not page aligned"},
      // Image end = data + 2 pages + 2 BSS pages; the stack base is 0x10000000 - 0x4000.
      {"image ends a page below the stack",
       [](auto& f) { f.data.address = 0x0FFF7000; f.ro.address = 0x0FFF0000; f.text.address = 0x0FFE0000; }, ""},
      {"image ends at the stack",
       [](auto& f) { f.data.address = 0x0FFF8000; f.ro.address = 0x0FFF0000; f.text.address = 0x0FFE0000; },
       "process image collides with the main stack"},
      {"stack above the whole space", [](auto& f) { f.stack_size = 0x10001000; },
       "process image collides with the main stack"},
      {"title of eight letters", [](auto& f) { f.title = "ABCDEFGH"; }, ""},
      {"title byte 0xe9", [](auto& f) { f.title = std::string("abc\xe9", 4); },
       "'ascii' codec can't decode byte 0xe9 in position 3: ordinal not in range(128)"},
      {"bytes after the NUL are not read", [](auto& f) { f.title = std::string("ab\0\xff\xfe", 5); }, ""},
      {"memory mode unused", [](auto& f) { f.memory_mode = 0x01; }, "unused CTR memory mode 1"},
      {"memory mode unsupported", [](auto& f) { f.memory_mode = 0x08; }, "unsupported CTR memory mode 8"},
      {"memory mode 15", [](auto& f) { f.memory_mode = 0xAF; }, "unsupported CTR memory mode 15"},
      {"ExHeader of 1024 bytes", [](auto& f) { f.file_size = 0x400; }, ""},
      {"ExHeader of 1023 bytes", [](auto& f) { f.file_size = 0x3FF; }, "ExHeader is truncated"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    fx::ExheaderFields f;
    c.fields(f);
    auto m = build(f);
    if (c.message.empty()) {
      EXPECT_TRUE(m) << m.error().message;
      continue;
    }
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(m.error().message, c.message);
    // These refusals come from comparing values and not from a failed system call, so no OS code
    // is attached.
    EXPECT_FALSE(m.error().os_code);
  }
}

struct FileRefusal {
  const char* name;
  std::function<void(ManifestTest&)> change;
  std::string message;  // exact, or the beginning when it ends with ": "
};

TEST_F(ManifestTest, InputFilesThatCannotServeAreRefused) {
  // Returns a row's change function. The bytes are captured by value because the argument is gone
  // by the time the loop calls it.
  auto romfs_bytes = [](std::string bytes) { return [bytes](ManifestTest& t) { kelvo_test::write_file(t.romfs_, bytes); }; };
  std::string ivfc_4096 = "IVFC" + std::string(4092, '\0');
  // The word 0x28 in little-endian order marks a Level-3 header. The length 4 is needed, as the
  // constructor would otherwise stop at the first zero and add a single byte.
  std::string ivfc_4100 = ivfc_4096 + std::string("\x28\0\0\0", 4);
  std::string ivfc_no_level3 = ivfc_4096 + std::string("\x29\0\0\0", 4);
  std::string level3_head = std::string("\x28\0\0\0", 4);
  const std::vector<FileRefusal> cases = {
      {"ExHeader missing", [](ManifestTest& t) { fs::remove(t.exheader_); }, "Cannot read " + os::path_to_utf8(t_ / "exheader.bin") + ": "},
      {"code missing", [](ManifestTest& t) { fs::remove(t.code_); }, "Cannot read " + os::path_to_utf8(t_ / "code.bin") + ": "},
      {"code a page too long", [](ManifestTest& t) { kelvo_test::write_file(t.code_, std::string(0x7000, 'c')); },
       "decompressed code size 0x7000 does not match ExHeader page total 0x6000"},
      {"code a page short", [](ManifestTest& t) { kelvo_test::write_file(t.code_, std::string(0x5000, 'c')); },
       "decompressed code size 0x5000 does not match ExHeader page total 0x6000"},
      {"RomFS missing", [](ManifestTest& t) { fs::remove(t.romfs_); }, "RomFS image does not exist: " + os::path_to_utf8(romfs_)},
      {"RomFS a folder", [](ManifestTest& t) { fs::remove(t.romfs_); fs::create_directory(t.romfs_); },
       "RomFS image does not exist: " + os::path_to_utf8(romfs_)},
      {"RomFS empty", romfs_bytes(""), "RomFS image is empty"},
      {"RomFS of 3 bytes", romfs_bytes("IVF"), "RomFS image is neither raw NCCH IVFC nor a Level-3 service view"},
      {"RomFS of neither form", romfs_bytes("NCCH and more"), "RomFS image is neither raw NCCH IVFC nor a Level-3 service view"},
      {"Level-3 header alone", romfs_bytes(level3_head), ""},
      {"IVFC of 4096 bytes", romfs_bytes(ivfc_4096), "raw NCCH RomFS is smaller than its IVFC superblock"},
      {"IVFC of 4097 bytes", romfs_bytes(ivfc_4096 + "x"), "raw NCCH RomFS has no Level-3 header after its IVFC superblock"},
      {"IVFC with a Level-3 header", romfs_bytes(ivfc_4100), ""},
      {"IVFC with another header", romfs_bytes(ivfc_no_level3), "raw NCCH RomFS has no Level-3 header after its IVFC superblock"},
  };
  for (const FileRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier row may have left a folder or nothing at this path, and a file cannot be written
    // over a folder.
    kelvo_test::remove_all(romfs_);
    kelvo_test::write_file(romfs_, bytes_of(ivfc_image()));
    auto m = build(fx::ExheaderFields{}, [&] { c.change(*this); });
    if (c.message.empty()) {
      EXPECT_TRUE(m) << m.error().message;
      continue;
    }
    ASSERT_FALSE(m);
    // The tail of these messages comes from the operating system and varies, so the fixed
    // beginning is compared and the presence of an OS code is checked.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(m.error().message.starts_with(c.message)) << m.error().message;
      EXPECT_TRUE(m.error().os_code);
    } else {
      EXPECT_EQ(m.error().message, c.message);
      EXPECT_EQ(m.error().kind, ErrorKind::InvalidInput);
    }
  }
}

TEST_F(ManifestTest, ATruncatedExHeaderIsFoundAfterTheCodeWasHashed) {
  fx::ExheaderFields f;
  f.file_size = 0x3FF;
  const std::uint64_t before = os::bytes_read_total();
  auto m = build(f);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "ExHeader is truncated");
  // 0x3FF + 0x6000 is 1023 + 24576 = 25599 bytes: both files were read in full, and the RomFS not
  // at all.
  EXPECT_EQ(os::bytes_read_total() - before, 0x3FFu + 0x6000u);
}

TEST_F(ManifestTest, AtMostEightBytesOfTheRomfsAreRead) {
  fx::ExheaderFields f;
  kelvo_test::write_file(exheader_, bytes_of(fx::build_exheader(f)));
  kelvo_test::write_file(code_, bytes_of(fx::code_for(f)));
  const std::uint64_t before = os::bytes_read_total();
  ASSERT_TRUE(build_manifest(exheader_, code_, romfs_, CancelToken()));
  // 2048 + 24576 + 8 = 26632. The eight bytes fit the two four-byte words that tell the RomFS
  // forms apart, one at the start and one at offset 4096.
  EXPECT_EQ(os::bytes_read_total() - before, 0x800u + 0x6000u + 8u);

  // Through a cache that already knows code.bin, the code is not read at all.
  kelvo_prepare::hash_cache::HashCache cache(t_ / "cache.json", true);
  ASSERT_TRUE(cache.digest(code_, CancelToken()));
  // Sampled after the digest call, so the hashing that filled the cache is not counted.
  const std::uint64_t cached = os::bytes_read_total();
  auto m = build_manifest(exheader_, code_, romfs_, cache, CancelToken());
  ASSERT_TRUE(m);
  EXPECT_EQ(os::bytes_read_total() - cached, 0x800u + 8u);
  auto plain = build_manifest(exheader_, code_, romfs_, CancelToken());
  EXPECT_EQ(*m, *plain);
}

TEST_F(ManifestTest, CancellationIsReturnedAsItIs) {
  fx::ExheaderFields f;
  kelvo_test::write_file(exheader_, bytes_of(fx::build_exheader(f)));
  kelvo_test::write_file(code_, bytes_of(fx::code_for(f)));
  CancelToken cancel;
  // Cancelled before the call, so the outcome does not depend on timing. The inputs are valid,
  // which leaves the token as the one cause of failure.
  cancel.cancel();
  auto m = build_manifest(exheader_, code_, romfs_, cancel);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(m.error().message, "The operation was cancelled");
}

}  // namespace

namespace {

#ifndef _WIN32
// A name that is not UTF-8 cannot be written into the manifest or into a message as text.
TEST_F(ManifestTest, ARomfsPathThatIsNotUnicodeIsRefusedAsSuch) {
  fx::ExheaderFields f;
  kelvo_test::write_file(exheader_, bytes_of(fx::build_exheader(f)));
  kelvo_test::write_file(code_, bytes_of(fx::code_for(f)));
  // The byte 0xFF occurs in no valid UTF-8 text. The file is not created, so this also shows that
  // the name is checked before existence; otherwise the message would say that the image does not
  // exist.
  const fs::path odd = t_ / std::string("rom\xff.bin");
  auto m = build_manifest(exheader_, code_, odd, CancelToken());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, ErrorKind::InvalidInput);
  EXPECT_TRUE(m.error().message.starts_with("path is not valid Unicode: ")) << m.error().message;
}
#endif

}  // namespace
