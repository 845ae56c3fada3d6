/*
 * Checks copy programs, which build an output by joining ranges of an input and carry the size and
 * SHA-256 of both. The tests go from the shape and bounds of a program, through applying it to
 * bytes in memory, to running it from file to file. Valid programs are built from real input, so
 * their identities hold, while the shape tests use made-up digests that suit validation alone. A
 * refusal is compared by kind and exact message, which also pins down which rule is the one to
 * report.
 */
#include <gtest/gtest.h>

#include "catalog_test_support.hpp"
#include "fixtures/romfs_level3.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_catalog/copy_adapter.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace {

using catalog_test::fails_with;
using catalog_test::json;
using kelvo_base::ErrorKind;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
namespace copy_adapter = kelvo_catalog::copy_adapter;
namespace fs = std::filesystem;

std::string sha(const std::vector<std::uint8_t>& b) { return kelvo_base::hashing::sha256_hex(std::span<const std::uint8_t>(b)); }

// The cast hands JsonValue the same integer type on platforms where uint64_t is unsigned long and
// on those where it is unsigned long long.
JsonValue identity_value(std::uint64_t bytes, const std::string& digest) {
  return JsonValue(JsonObject{{"bytes", JsonValue(static_cast<unsigned long long>(bytes))}, {"sha256", JsonValue(digest)}});
}

// A program over `input` with the given copies; its canonical identity is that of the output
// the copies make.
JsonValue program(const std::vector<std::uint8_t>& input, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& copies) {
  // This is a second, simple implementation of the copy, so the expected identity does not come
  // from the code under test.
  std::vector<std::uint8_t> out;
  JsonArray ops;
  for (auto [offset, length] : copies) {
    // Ranges are appended in list order and may overlap or repeat. Nothing is checked here: offset
    // plus length must stay within input.size(), or the iterators run past the end. For the input
    // abcd, the copies {2,2}, {0,2}, {1,1} append cd, ab and b, which makes a canonical size of 5.
    out.insert(out.end(), input.begin() + static_cast<std::ptrdiff_t>(offset),
               input.begin() + static_cast<std::ptrdiff_t>(offset + length));
    ops.push_back(JsonValue(JsonArray{JsonValue(static_cast<unsigned long long>(offset)),
                                      JsonValue(static_cast<unsigned long long>(length))}));
  }
  return JsonValue(JsonObject{{"format", JsonValue("ostrelin_input_copy_adapter_v1")},
                              {"source", identity_value(input.size(), sha(input))},
                              {"canonical", identity_value(out.size(), sha(out))},
                              {"copies", JsonValue(std::move(ops))}});
}

// A program whose checks are about shape only: the identities are well formed.
JsonValue shaped(std::uint64_t source_bytes, std::uint64_t canonical_bytes, const char* copies) {
  // The copies are pasted in as raw text so that a test can pass lists that are malformed on
  // purpose, such as {} or [[0, 1.0]]. The text must still be valid JSON, or json() throws.
  auto p = json(R"({"format": "ostrelin_input_copy_adapter_v1", "copies": )" + std::string(copies) + "}");
  (*p.as_object())["source"] = identity_value(source_bytes, std::string(64, 'a'));
  (*p.as_object())["canonical"] = identity_value(canonical_bytes, std::string(64, 'b'));
  return p;
}

TEST(CopyProgram, ValidationRefusesEachBrokenRule) {
  const std::string digest(64, 'a');
  const auto with = [&](const char* member, const std::string& value) {
    // Each call starts from a valid program with 16 input bytes, 8 output bytes and one copy, and
    // replaces one member, so that member alone causes the refusal.
    JsonValue p = shaped(16, 8, "[[0, 8]]");
    (*p.as_object())[member] = json(value);
    return p;
  };
  // With 16 bytes in and 8 out, [9, 8] ends at 17, past the input, and [0, 4] with [0, 5] makes 9,
  // past the output, while [0, 7] leaves one byte unfilled. The huge offset is 2^64 - 1: adding 8
  // in 64 bits wraps round to 7, so a plain test of the sum would let it through. A negative
  // offset is still an integer and counts as a bounds error, whereas 1.0 is a float and fails on
  // shape.
  const struct {
    const char* name;
    JsonValue program;
    const char* message;
  } cases[] = {
      {"not an object", json("[]"), "invalid COPY-only normalization format"},
      {"fifth member", [&] { auto p = shaped(16, 8, "[[0, 8]]"); (*p.as_object())["x"] = JsonValue(1); return p; }(),
       "invalid COPY-only normalization format"},
      {"other version", with("format", R"("ostrelin_input_copy_adapter_v2")"), "invalid COPY-only normalization format"},
      {"other case", with("format", R"("OSTRELIN_input_copy_adapter_v1")"), "invalid COPY-only normalization format"},
      {"source bytes 0", with("source", R"({"bytes": 0, "sha256": ")" + digest + R"("})"), "invalid normalization identity"},
      {"source bytes -1", with("source", R"({"bytes": -1, "sha256": ")" + digest + R"("})"), "invalid normalization identity"},
      {"source bytes 5.0", with("source", R"({"bytes": 5.0, "sha256": ")" + digest + R"("})"), "invalid normalization identity"},
      {"source over 16 MiB", with("source", R"({"bytes": 16777217, "sha256": ")" + digest + R"("})"),
       "invalid normalization identity"},
      {"upper-case digest", with("canonical", R"({"bytes": 8, "sha256": ")" + std::string(64, 'A') + R"("})"),
       "invalid normalization identity"},
      {"63 digits", with("canonical", R"({"bytes": 8, "sha256": ")" + std::string(63, 'a') + R"("})"),
       "invalid normalization identity"},
      {"identity with a third member", with("canonical", R"({"bytes": 8, "x": 1, "sha256": ")" + digest + R"("})"),
       "invalid normalization identity"},
      {"no copies", shaped(16, 8, "[]"), "invalid normalization operation list"},
      {"copies not a list", shaped(16, 8, "{}"), "invalid normalization operation list"},
      {"empty range", shaped(16, 8, "[[0, 0], [0, 8]]"), "COPY operation exceeds input or output bounds"},
      {"negative offset", shaped(16, 8, "[[-1, 4], [0, 4]]"), "COPY operation exceeds input or output bounds"},
      {"float length", shaped(16, 8, "[[0, 1.0]]"), "invalid COPY operation"},
      {"three numbers", shaped(16, 8, "[[0, 1, 2]]"), "invalid COPY operation"},
      {"shape decides before bounds", shaped(16, 8, "[[0, 1.0], [-1, 4]]"), "invalid COPY operation"},
      {"past the input", shaped(16, 8, "[[9, 8]]"), "COPY operation exceeds input or output bounds"},
      {"huge offset", shaped(16, 8, "[[18446744073709551615, 8]]"), "COPY operation exceeds input or output bounds"},
      {"past the output", shaped(16, 8, "[[0, 4], [0, 5]]"), "COPY operation exceeds input or output bounds"},
      {"short output", shaped(16, 8, "[[0, 7]]"), "incomplete normalization output"},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(fails_with(copy_adapter::validate_program(c.program), {ErrorKind::InvalidInput, c.message})) << c.name;
}

TEST(CopyProgram, LimitsAreInclusive) {
  EXPECT_TRUE(copy_adapter::validate_program(shaped(16, 8, "[[8, 8]]")).has_value());  // ends at the input's end
  // 16777216 bytes is exactly 16 MiB, the largest size accepted for the source and for the output;
  // the refusal table above has the source one byte over.
  EXPECT_TRUE(copy_adapter::validate_program(shaped(16777216, 16777216, "[[0, 16777216]]")).has_value());
  std::string many = "[";
  // The list is left without its closing bracket so that the check after the next one can add one
  // more copy to the same text.
  for (int i = 0; i < 500000; ++i) many += i ? ",[0,1]" : "[0,1]";
  EXPECT_TRUE(copy_adapter::validate_program(shaped(1, 500000, (many + "]").c_str())).has_value());
  // The declared output grows to 500001 along with the list, so the lengths still add up and the
  // number of copies is the one rule broken.
  EXPECT_TRUE(fails_with(copy_adapter::validate_program(shaped(1, 500001, (many + ",[0,1]]").c_str())),
                         {ErrorKind::InvalidInput, "invalid normalization operation list"}));
}

TEST(CopyProgram, ApplyBuildsTheOutputFromRepeatedRanges) {
  const std::vector<std::uint8_t> input{'a', 'b', 'c', 'd'};
  // The output may be longer than the input: 4 bytes copied twice give 8.
  auto out = copy_adapter::apply_program(input, program(input, {{0, 4}, {0, 4}}));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(*out, (std::vector<std::uint8_t>{'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd'}));
  // Ranges out of order and overlapping show that the list order decides the output, not the
  // offsets.
  auto swapped = copy_adapter::apply_program(input, program(input, {{2, 2}, {0, 2}, {1, 1}}));
  ASSERT_TRUE(swapped.has_value());
  EXPECT_EQ(*swapped, (std::vector<std::uint8_t>{'c', 'd', 'a', 'b', 'b'}));
}

TEST(CopyProgram, ApplyProvesBothIdentities) {
  const std::vector<std::uint8_t> input{'a', 'b', 'c', 'd'};
  auto p = program(input, {{1, 3}});
  auto changed = input;
  // The single copy takes bytes 1 to 3, so changing byte 0 leaves the output as it was. Only a
  // check of the whole source can notice the change.
  changed[0] = 'z';
  EXPECT_TRUE(fails_with(copy_adapter::apply_program(changed, p),
                         {ErrorKind::InvalidInput, "normalization source identity mismatch"}));
  (*(*p.as_object())["canonical"].as_object())["sha256"] = JsonValue(std::string(64, '0'));
  // The source matches this time and the output has the declared size, so the replaced digest is
  // what makes the output fail.
  EXPECT_TRUE(fails_with(copy_adapter::apply_program(input, p),
                         {ErrorKind::InvalidInput, "canonical output identity mismatch"}));
  // Identity members compare by value whatever their order.
  auto reordered = program(input, {{1, 3}});
  auto& source = *(*reordered.as_object())["source"].as_object();
  // The member is copied out first because erase removes it from the object; adding it again puts
  // it behind sha256.
  JsonValue bytes = source["bytes"];
  source.erase("bytes");
  source["bytes"] = bytes;
  EXPECT_TRUE(copy_adapter::apply_program(input, reordered).has_value());
}

TEST(CopyProgram, IdentityIsBytesThenDigest) {
  const std::vector<std::uint8_t> bytes{'x'};
  const JsonObject id = copy_adapter::identity(bytes);
  EXPECT_EQ(JsonValue(id), identity_value(1, sha(bytes)));
}

// Gives each test its own directory with a 1000-byte source file. Member order matters: dir_ must
// come before the two paths that are built from it. The parent folder of output_ is not created
// here, so normalize_file has to make it.
class NormalizeFileTest : public ::testing::Test {
 protected:
  // SetUp runs after the members are initialized, so input_ is already filled. The string is built
  // from a range and keeps zero bytes.
  void SetUp() override { kelvo_test::write_file(source_, std::string(input_.begin(), input_.end())); }
  kelvo_test::TempDir dir_;
  fs::path source_ = dir_ / "code.bin";
  fs::path output_ = dir_ / "adapted" / "code.bin";
  std::vector<std::uint8_t> input_ = kelvo_fixtures::seeded_bytes(1000, 4);
};

TEST_F(NormalizeFileTest, WritesTheProvenOutputOnce) {
  // The two halves change places, so the order of the copies decides what must be in the file.
  const auto p = program(input_, {{500, 500}, {0, 500}});
  auto id = copy_adapter::normalize_file(source_, output_, p);
  ASSERT_TRUE(id.has_value()) << id.error().message;
  // The returned identity describes the written output, not the source, and so equals the
  // canonical member of the program.
  EXPECT_EQ(JsonValue(*id), *p.as_object()->find("canonical"));
  const std::string written = kelvo_test::read_file(output_);
  EXPECT_EQ(written, std::string(input_.begin() + 500, input_.end()) + std::string(input_.begin(), input_.begin() + 500));
  // Never over an existing file, nor onto the source itself.
  EXPECT_TRUE(fails_with(copy_adapter::normalize_file(source_, output_, p),
                         {ErrorKind::InvalidInput, "normalization requires a new output path"}));
  // The extra "." spells the path of the source in another way, and the call must still see that
  // the file exists.
  EXPECT_TRUE(fails_with(copy_adapter::normalize_file(source_, dir_ / "." / "code.bin", p),
                         {ErrorKind::InvalidInput, "normalization requires a new output path"}));
  // The first call created this folder as the parent of the output; an existing directory is
  // refused just like an existing file.
  EXPECT_TRUE(fails_with(copy_adapter::normalize_file(source_, dir_ / "adapted", p),
                         {ErrorKind::InvalidInput, "normalization requires a new output path"}));
}

TEST_F(NormalizeFileTest, RefusesUnfitSourcesAndWritesNothingOnMismatch) {
  // One copy of the whole input makes source and output identical, so the program itself gives no
  // reason for the refusals below.
  const auto p = program(input_, {{0, 1000}});
  EXPECT_TRUE(fails_with(copy_adapter::normalize_file(dir_ / "missing.bin", output_, p),
                         {ErrorKind::InvalidInput, "invalid normalization source file"}));
  // A directory exists but is not a file to read, and gets the same message as a missing path.
  EXPECT_TRUE(fails_with(copy_adapter::normalize_file(dir_.path(), output_, p),
                         {ErrorKind::InvalidInput, "invalid normalization source file"}));
  const fs::path big = dir_ / "big.bin";
  // The file is one byte over 16 MiB. The program declares 1000 bytes, yet the answer is about the
  // file and not about a wrong identity, so the size limit is applied before the identity is
  // compared.
  kelvo_test::write_file(big, std::string(16777217, 'x'));
  EXPECT_TRUE(fails_with(copy_adapter::normalize_file(big, output_, p),
                         {ErrorKind::InvalidInput, "invalid normalization source file"}));
  auto changed = input_;
  // Flipping one bit keeps the size at 1000, so only the digest can show the difference.
  changed[10] ^= 1;
  kelvo_test::write_file(source_, std::string(changed.begin(), changed.end()));
  EXPECT_TRUE(fails_with(copy_adapter::normalize_file(source_, output_, p),
                         {ErrorKind::InvalidInput, "normalization source identity mismatch"}));
  // output_ was the target of each call above, so this one check covers all the refusals.
  EXPECT_FALSE(fs::exists(output_));
}

TEST_F(NormalizeFileTest, RefusesALinkAsTheSource) {
  const fs::path link = dir_ / "link.bin";
  // Some hosts do not let the test create links; the helper then returns the reason and the test
  // is skipped rather than failed.
  if (auto why = kelvo_test::make_symlink(source_, link); !why.empty()) GTEST_SKIP() << why;
  // The link leads to a source whose bytes fit the program, so being a link is the only ground for
  // refusal.
  EXPECT_TRUE(fails_with(copy_adapter::normalize_file(link, output_, program(input_, {{0, 1000}})),
                         {ErrorKind::InvalidInput, "invalid normalization source file"}));
  EXPECT_FALSE(fs::exists(output_));
}

}  // namespace
