/*
 * Builds OVM modules from small image files in a temporary folder and checks their layout,
 * metadata, input checks and writing. A fixture supplies a valid spec, and a test passes a lambda
 * that alters a fresh copy before Ovm::build measures the images. The resulting object is then
 * inspected directly or sent through write_to into a writer that keeps, drops or refuses the
 * bytes. Build must come before any write, because write_to reads the native image from disk again
 * and compares it with what build recorded. Region checks call the normalizer directly and need no
 * files.
 */
#include <gtest/gtest.h>

#include <functional>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_prepare/ovm.hpp"
#include "kelvo_prepare/paths.hpp"
#include "support/json_print.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ovm = kelvo_prepare::ovm;
namespace hashing = kelvo_base::hashing;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_prepare::Int128;
using Region = ovm::PhysicalMemoryRegion;

// Both identities are 64 hex digits. This one mixes lowercase and uppercase so that the metadata
// test can see the uppercase half come out in lowercase.
const std::string kSource = std::string(32, 'a') + std::string(32, 'B');
const std::string kTranslator = std::string(64, 'C');

// Reads a little-endian value: the loop starts at the highest byte and shifts it up as lower ones
// follow, so bytes 01 02 and six zeros give 0x0201. The cast to unsigned char stops a byte of 0x80
// or more from being sign-extended over the rest. The caller must leave eight readable bytes from
// at.
std::uint64_t u64_at(const std::string& b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}
// Reuses the eight-byte read and masks off the upper half. The four padding zeros keep that read
// inside the string when the field is its last four bytes.
std::uint32_t u32_at(const std::string& b, std::size_t at) { return static_cast<std::uint32_t>(u64_at(b + std::string(4, '\0'), at) & 0xFFFFFFFF); }

// Collects what a container writes.
class StringWriter final : public hashing::ByteWriter {
 public:
  kelvo_base::os::OsResult<void> write_all(const void* data, std::size_t size) override {
    bytes.append(static_cast<const char*>(data), size);
    return {};
  }
  std::string bytes;
};

// Refuses the first write with a storage-full error, so a test can follow how the error class and
// text reach the caller of write_to.
class FailingWriter final : public hashing::ByteWriter {
 public:
  kelvo_base::os::OsResult<void> write_all(const void*, std::size_t) override {
    return std::unexpected(kelvo_base::os::OsError::custom(kelvo_base::os::IoClass::StorageFull, "disk full"));
  }
};

// The sizes 1000 and 333 are not multiples of 16, and the native image's size and fill byte are
// repeated by the tests that compute its expected hash or rewrite it.
class OvmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvo_test::write_file(native_, std::string(1000, 'n'));
    kelvo_test::write_file(aot_, std::string(333, 'a'));
  }
  // Returns a new valid spec on each call, so a change made for one case cannot leak into the
  // next. No title image is set, which makes the two-section form the default.
  ovm::ModuleSpec spec() const {
    ovm::ModuleSpec s;
    s.native_image = native_;
    s.recipe = "rev-a";
    s.target_triple = "x86_64-w64-windows-gnu";
    s.source_identity = kSource;
    s.translator_identity = kTranslator;
    s.required_services = {ovm::kServicePica, ovm::kServiceAudio, ovm::kServiceFiles, ovm::kServiceHid};
    s.physical_memory_regions = {{0x20000000, 0x14000000, 0x4000000}, {0x18000000, 0x1F000000, 0x600000}};
    return s;
  }
  // The default argument is an empty std::function, and calling one throws std::bad_function_call,
  // hence the test before the call.
  kelvo_base::Result<ovm::Ovm> build(const std::function<void(ovm::ModuleSpec&)>& change = {}) const {
    ovm::ModuleSpec s = spec();
    if (change) change(s);
    return ovm::Ovm::build(s, CancelToken());
  }

  // Must stay above the two paths: members are initialised in declaration order, and both
  // initialisers use this folder.
  kelvo_test::TempDir t_;
  fs::path native_ = t_ / "native.bin";
  fs::path aot_ = t_ / "title.aot";
};

TEST_F(OvmTest, TwoSectionsWithoutATitleImageThreeWithOne) {
  for (bool with_aot : {false, true}) {
    SCOPED_TRACE(with_aot);
    auto o = build([&](ovm::ModuleSpec& s) {
      if (with_aot) s.title_aot_image = aot_;
    });
    ASSERT_TRUE(o) << o.error().message;
    // The metadata and native image sections are there in both forms; a title image adds one more
    // and sets the header flag.
    const std::size_t count = with_aot ? 3 : 2;
    ASSERT_EQ(o->sections().size(), count);
    EXPECT_EQ(o->header_flags(), with_aot ? 1 : 0);
    // Payload starts right after a 64-byte header and one 64-byte table entry per section: 64 + 2
    // * 64 = 192, or 64 + 3 * 64 = 256.
    EXPECT_EQ(o->sections()[0].offset, with_aot ? 256u : 192u);
    EXPECT_EQ(o->sections()[0].kind, 1u);
    EXPECT_EQ(o->sections()[0].flags, 1u);
    EXPECT_EQ(o->sections()[1].kind, 2u);
    EXPECT_EQ(o->sections()[1].flags, 3u);
    // The second section begins at the next multiple of 16. If the first ended at 1001, (1001 +
    // 15) / 16 * 16 would give 1008, while an end of 1008 stays at 1008.
    EXPECT_EQ(o->sections()[1].offset, (o->sections()[0].offset + o->sections()[0].size + 15) / 16 * 16);
    EXPECT_EQ(o->metadata().contains("title_aot_image"), with_aot);
    const std::string head = o->header_and_table();
    ASSERT_EQ(head.size(), 64 + 64 * count);
    EXPECT_EQ(head.substr(0, 8), "OSTRELM1");
    EXPECT_EQ(u32_at(head, 20), count);
    EXPECT_EQ(u64_at(head, 24), o->file_size());

    StringWriter file;
    auto digest = o->write_to(file, CancelToken());
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(file.bytes.size(), o->file_size());
    // The returned digest covers the whole file, header and table included, not just the section
    // payloads.
    EXPECT_EQ(*digest, hashing::sha256_bytes(file.bytes));
    // The digest a container would have, learnt without writing it.
    ovm::DiscardWriter nowhere;
    EXPECT_EQ(*o->write_to(nowhere, CancelToken()), *digest);
    // The file ends with the last payload byte; no padding follows the last section even when its
    // size is not a multiple of 16.
    const ovm::Section& last = o->sections().back();
    EXPECT_EQ(o->file_size(), last.offset + last.size);
  }
}

// Both lists are given out of order on purpose. Regions must come out by physical base, so 4096
// precedes 12288 although its guest base, 36864, is the larger one. Service ids must come out
// ascending. The two regions touch at physical 0x3000, which is not an overlap.
TEST_F(OvmTest, MetadataIsTheSortedLineFormWithNormalisedLists) {
  auto o = build([&](ovm::ModuleSpec& s) {
    s.required_services = {ovm::kServiceAudio, ovm::kServicePica};
    s.physical_memory_regions = {{0x3000, 0x3000, 0x1000}, {0x1000, 0x9000, 0x2000}};
  });
  ASSERT_TRUE(o) << o.error().message;
  const std::string native_sha = hashing::sha256_hex(std::string(1000, 'n'));
  // The comparison is byte for byte: keys in alphabetical order, no spaces, and a final newline
  // that is part of the payload and therefore of its hash.
  const std::string expected =
      "{\"format\":\"ostrelin_module_metadata_v1\",\"kelvo_tool_version\":\"0.5.0\","
      "\"native_image\":{\"bytes\":1000,\"sha256\":\"" + native_sha + "\"},"
      "\"physical_memory_regions\":[{\"bytes\":8192,\"guest_base\":36864,\"physical_base\":4096},"
      "{\"bytes\":4096,\"guest_base\":12288,\"physical_base\":12288}],"
      "\"private_local_artifact\":true,\"query_symbol\":\"OstrelinQueryModuleV1\",\"recipe\":\"rev-a\","
      "\"redistributable\":false,"
      "\"required_services\":[{\"id\":1094928720,\"schema_version\":1},{\"id\":1229215041,\"schema_version\":1}],"
      "\"runtime_abi\":1,\"source_identity_sha256\":\"" + std::string(32, 'a') + std::string(32, 'b') + "\","
      "\"target_triple\":\"x86_64-w64-windows-gnu\","
      "\"translator_identity_sha256\":\"" + std::string(64, 'c') + "\"}\n";
  EXPECT_EQ(std::get<std::string>(o->sections()[0].payload), expected);
  EXPECT_EQ(o->sections()[0].sha256, hashing::sha256_bytes(expected));
}

// One change to the valid spec and the outcome expected from build. A message ending in a colon
// and a space is matched as a prefix, because a path that depends on the temporary folder follows
// it.
struct SpecRefusal {
  const char* name;
  std::function<void(ovm::ModuleSpec&)> change;
  std::string message;  // empty: accepted
};

TEST_F(OvmTest, TheSpecIsCheckedInOrder) {
  // White space counts as blank beyond ASCII, since the bytes e3 80 80 are U+3000, yet a trailing
  // space on a real triple is not trimmed and makes it unsupported. Service ids are held wider
  // than 32 bits so that 2^32 can be refused rather than wrap to 0, while 2^32 - 1 is accepted.
  const std::vector<SpecRefusal> cases = {
      {"empty recipe", [](auto& s) { s.recipe = ""; }, "recipe and target triple must not be empty"},
      {"blank triple", [](auto& s) { s.target_triple = " \t\xe3\x80\x80"; }, "recipe and target triple must not be empty"},
      {"triple with a space", [](auto& s) { s.target_triple = "x86_64-w64-windows-gnu "; },
       "unsupported target triple: x86_64-w64-windows-gnu "},
      {"Android", [](auto& s) { s.target_triple = "aarch64-linux-android"; }, "unsupported target triple: aarch64-linux-android"},
      {"every listed triple", [](auto& s) { s.target_triple = "aarch64-apple-darwin"; }, ""},
      {"source of 63 digits", [&](auto& s) { s.source_identity = kSource.substr(1); },
       "source identity must be a lowercase or uppercase SHA-256"},
      {"source not hex", [&](auto& s) { s.source_identity = "g" + kSource.substr(1); },
       "source identity must be a lowercase or uppercase SHA-256"},
      {"translator of 65 digits", [&](auto& s) { s.translator_identity = kTranslator + "0"; },
       "translator identity must be a lowercase or uppercase SHA-256"},
      {"runtime ABI 2", [](auto& s) { s.runtime_abi = 2; }, "unsupported runtime ABI: 2"},
      {"repeated service", [](auto& s) { s.required_services.push_back(ovm::kServiceHid); },
       "required service IDs must be unique nonzero uint32 values"},
      {"service 0", [](auto& s) { s.required_services.push_back(0); },
       "required service IDs must be unique nonzero uint32 values"},
      {"service 2^32", [](auto& s) { s.required_services.push_back(Int128(1) << 32); },
       "required service IDs must be unique nonzero uint32 values"},
      {"service 2^32 - 1", [](auto& s) { s.required_services.push_back(0xFFFFFFFF); }, ""},
      {"PICA without regions", [](auto& s) { s.physical_memory_regions.clear(); },
       "PICA service requires at least one physical memory region"},
      {"no regions, no PICA", [](auto& s) { s.physical_memory_regions.clear(); s.required_services = {ovm::kServiceHid}; }, ""},
      {"regions checked before services' need", [](auto& s) { s.physical_memory_regions = {{0, 0, 0}}; },
       "physical memory region is outside the 32-bit address space"},
      {"empty native image", [](auto& s) { s.native_image = s.native_image.parent_path() / "empty.bin"; },
       "native module image is empty"},
      {"native image a folder", [](auto& s) { s.native_image = s.native_image.parent_path(); },
       "native module image does not exist: "},
      {"title image missing", [](auto& s) { s.title_aot_image = s.native_image.parent_path() / "none.aot"; },
       "title AOT image does not exist: "},
      {"empty title image", [](auto& s) { s.title_aot_image = s.native_image.parent_path() / "empty.bin"; },
       "title AOT image is empty"},
  };
  // Must exist before the loop, or the two cases that point at it would report a missing image
  // instead of an empty one.
  kelvo_test::write_file(t_ / "empty.bin", "");
  for (const SpecRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = build(c.change);
    if (c.message.empty()) {
      EXPECT_TRUE(o) << o.error().message;
      continue;
    }
    // A failed ASSERT leaves the whole test, not just this case, which keeps the error() calls
    // below from running on a result that holds a value.
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().kind, ErrorKind::InvalidInput);
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(o.error().message.starts_with(c.message)) << o.error().message;
    } else {
      EXPECT_EQ(o.error().message, c.message);
    }
  }
  // The table could match only the start of this message; here the full text is checked, which
  // ends in the resolved form of the path.
  auto folder = build([&](auto& s) { s.native_image = t_.path(); });
  EXPECT_EQ(folder.error().message,
            "native module image does not exist: " + *kelvo_prepare::paths::path_string(*kelvo_prepare::paths::resolve(t_.path())));
}

struct RegionCase {
  const char* name;
  std::vector<Region> regions;
  std::string message;  // empty: accepted
};

TEST(OvmRegions, InsideTheAddressSpaceAndApart) {
  // One past the highest 32-bit address. Region ends are exclusive, so an end equal to this value
  // is still allowed.
  const Int128 top = Int128(1) << 32;
  std::vector<Region> sixty_four, sixty_five;
  // Regions of 0x1000 bytes laid end to end, so 64 of them are valid together. The 65th is also
  // invalid by itself, and getting the count message for it shows that the count is checked first.
  for (int i = 0; i < 65; ++i) {
    Region r{Int128(i) * 0x1000, Int128(i) * 0x1000, 0x1000};
    if (i < 64) sixty_four.push_back(r);
    sixty_five.push_back(i == 64 ? Region{0, 0, 0} : r);  // the count is refused before this
  }
  // Fields run physical base, guest base, size. 0xFFFFF000 + 0x1000 is exactly 2^32 and passes,
  // while 0x1001 goes one past. Overlap is tested in both address spaces: 0x1000 + 0x1001 = 0x2001
  // passes the physical base 0x2000, and guest range 0x5000 to 0x6000 contains 0x5800 although the
  // physical ranges are apart.
  const std::vector<RegionCase> cases = {
      {"64 regions", sixty_four, ""},
      {"65 regions", sixty_five, "too many physical memory regions"},
      {"size 0", {{0, 0, 0}}, "physical memory region is outside the 32-bit address space"},
      {"negative base", {{-1, 0, 1}}, "physical memory region is outside the 32-bit address space"},
      {"guest base past the top", {{0, top, 1}}, "physical memory region is outside the 32-bit address space"},
      {"physical end past 4 GiB", {{0xFFFFF000, 0, 0x1001}}, "physical memory region is outside the 32-bit address space"},
      {"guest end past 4 GiB", {{0, 0xFFFFFFFF, 2}}, "physical memory region is outside the 32-bit address space"},
      {"ends exactly at 4 GiB", {{0xFFFFF000, 0xFFFFF000, 0x1000}}, ""},
      {"touching", {{0x1000, 0x1000, 0x1000}, {0x2000, 0x2000, 0x1000}}, ""},
      {"physical overlap", {{0x1000, 0x1000, 0x1001}, {0x2000, 0x9000, 0x1000}}, "physical memory regions overlap"},
      {"guest overlap only", {{0x1000, 0x5000, 0x1000}, {0x8000, 0x5800, 0x1000}}, "physical memory regions overlap"},
      {"one inside another", {{0x1000, 0x1000, 0x8000}, {0x2000, 0x20000, 0x10}}, "physical memory regions overlap"},
  };
  for (const RegionCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ovm::normalize_physical_memory_regions(c.regions);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  // Guest bases rise while physical bases fall, so sorting by the wrong field would leave the
  // input order in place.
  auto sorted = ovm::normalize_physical_memory_regions(std::vector<Region>{{0x9000, 1, 1}, {0x5000, 2, 1}, {0x1000, 3, 1}});
  ASSERT_TRUE(sorted);
  EXPECT_TRUE((*sorted)[0].physical_base == 0x1000 && (*sorted)[2].physical_base == 0x9000);
}

TEST_F(OvmTest, ImagesThatChangeAfterBuildAreRefusedWhileWriting) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool refused;
  };
  // Build recorded 1000 bytes. The second case keeps that length, so a size check alone would miss
  // it; the third leaves the first 1000 bytes as they were, and those are all that is written.
  const std::vector<Case> cases = {
      {"shortened", [](const fs::path& p) { kelvo_test::write_file(p, std::string(999, 'n')); }, true},
      {"one byte changed", [](const fs::path& p) { kelvo_test::write_file(p, std::string(999, 'n') + "N"); }, true},
      {"bytes appended", [](const fs::path& p) { kelvo_test::write_file(p, std::string(1000, 'n') + "tail"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the image that the previous case altered, so that build measures the same content
    // each time.
    kelvo_test::write_file(native_, std::string(1000, 'n'));
    auto o = build();
    ASSERT_TRUE(o);
    StringWriter before;
    ASSERT_TRUE(o->write_to(before, CancelToken()));
    c.change(native_);
    StringWriter after;
    auto d = o->write_to(after, CancelToken());
    if (c.refused) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().kind, ErrorKind::ArtifactIntegrity);
      EXPECT_EQ(d.error().message, "native module image changed while the OVM module was written");
    } else {
      ASSERT_TRUE(d) << d.error().message;
      EXPECT_EQ(after.bytes, before.bytes);  // written as measured
    }
  }
}

TEST_F(OvmTest, WriteFailuresAndCancellation) {
  auto o = build();
  ASSERT_TRUE(o);
  FailingWriter full;
  auto w = o->write_to(full, CancelToken());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, ErrorKind::StorageFull);
  // The writer's own text is kept behind a prefix that says which operation failed.
  EXPECT_EQ(w.error().message, "Cannot write the OVM module: disk full");

  CancelToken cancel;
  cancel.cancel();
  ovm::DiscardWriter nowhere;
  // The same object is written again after the failed attempt, this time with a token that was
  // cancelled before the call. Build observes such a token too.
  EXPECT_EQ(o->write_to(nowhere, cancel).error().kind, ErrorKind::Cancelled);
  auto b = ovm::Ovm::build(spec(), cancel);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, ErrorKind::Cancelled);
}

}  // namespace
