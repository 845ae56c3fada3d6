/*
 * Checks how version strings are ordered and how the version of an installed package is recorded
 * and read back. The comparison tests reduce each result of compare_versions to one of four
 * outcomes, one being that the two strings can't be compared. The record tests build a package
 * folder and a title folder, let record_installed_package write a record from them, and ask
 * installed_package for the version under a given runtime receipt. A version comes back when both
 * digests in the receipt match the recorded ones. State, package and record are plain files, so a
 * test sets up a situation by rewriting or removing one of them before the call.
 */
#include <gtest/gtest.h>

#include <compare>
#include <string>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_core/install/records.hpp"
#include "kelvo_core/install/versions.hpp"
#include "support/json_print.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace refresh = kelvo_core::refresh;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

namespace {

// Writes the file, creating its folders first.
void write_package_versions_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  kelvo_test::write_file(p, bytes);
}

// None stands for a pair that can't be compared, which keeps a refused version string apart from
// an equal one.
enum class Order { Less, Equal, Greater, None };

// Folds the optional ordering into one plain value, so a table row can name its expected outcome.
Order order_of(std::string_view a, std::string_view b) {
  const auto o = refresh::compare_versions(a, b);
  // The empty result has to be handled before the dereferences below.
  if (!o) return Order::None;
  if (*o < 0) return Order::Less;
  if (*o > 0) return Order::Greater;
  return Order::Equal;
}

// Gives failure messages a word instead of a number. EXPECT_EQ compares two const char* values by
// address, so both sides of a check go through this function; a literal written in the test would
// be a different operand.
const char* name(Order o) {
  switch (o) {
    case Order::Less: return "less";
    case Order::Equal: return "equal";
    case Order::Greater: return "greater";
    case Order::None: return "none";
  }
  // Reached only by a value outside the four enumerators; it gives the function a result on that
  // path too.
  return "?";
}

}  // namespace

// Release parts compare as numbers, and missing ones count as zero: 1.2.3 is below 1.10 because 2
// < 10, and 1.2 equals 1.2.0.0. Pre-release parts made of digits compare as numbers too (2 < 10),
// but a2 is above a10 because text goes character by character and '2' follows '1'. The largest
// accepted release number is 18446744073709551615, the 64-bit unsigned maximum; one more gives
// None. An empty part, as in 1..2 or 1.0-a., also gives None.
TEST(PackageVersions, ComparisonTable) {
  struct Case {
    const char* a;
    const char* b;
    Order order;
  } cases[] = {
      {" \t v1.4.0 \n", "1.4.0", Order::Equal},
      {"\xC2\xA0" "1.4.0\xE3\x80\x80", "1.4.0", Order::Equal},  // no-break and ideographic spaces
      {"vv2", "2.0.0", Order::Equal},
      {"V1.0", "1.0", Order::None},
      {"1.0", "V1.0", Order::None},
      {"1.2.3+build.7", "1.2.3+other", Order::Equal},
      {"1.0.0+rc-1", "1.0.0", Order::Equal},
      {"1.2", "1.2.0.0", Order::Equal},
      {"1.2.3", "1.10", Order::Less},
      {"1.10", "1.2.3", Order::Greater},
      {"01.002", "1.2", Order::Equal},
      {"1.0.0-rc.1", "1.0.0", Order::Less},
      {"1.0.0", "1.0.0-rc.1", Order::Greater},
      {"1.0.0-2", "1.0.0-10", Order::Less},
      {"1.0.0-a2", "1.0.0-a10", Order::Greater},
      {"1.0.0-1", "1.0.0-a", Order::Less},
      {"1.0.0-rc-1", "1.0.0-rc-1", Order::Equal},
      {"1.0.0-123456789012345678901", "1.0.0-99", Order::Greater},  // 21 digits: text, above numbers
      {"1.0.0-123456789012345678901", "1.0.0-2", Order::Greater},
      {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000", Order::Greater},  // both text
      {"18446744073709551615", "18446744073709551614", Order::Greater},
      {"18446744073709551616", "1", Order::None},
      {"2.0", "10.0", Order::Less},
      {"", "1.0", Order::None},
      {"1.0", "", Order::None},
      {"1..2", "1.2", Order::None},
      {"1.2.", "1.2", Order::None},
      {".1", "1", Order::None},
      {"1.x", "1.0", Order::None},
      {"1.0-", "1.0", Order::None},
      {"1.0-a..b", "1.0", Order::None},
      {"1.0-a.", "1.0", Order::None},
      {"+1", "1", Order::None},
      {"-1", "1", Order::None},
      {"1 .0", "1.0", Order::None},
  };
  // A row is checked in the direction it is written, so a pair that matters both ways needs a
  // mirrored row.
  for (const auto& c : cases) EXPECT_EQ(name(order_of(c.a, c.b)), name(c.order)) << c.a << " vs " << c.b;
}

// The array is in strictly ascending order, and a new entry must go in its proper place because
// its index is its expected rank. Neighbours show the rules: alpha is below alpha.1 as the shorter
// list, alpha.1 below alpha.beta as number before text, and beta.2 below beta.11 by number.
TEST(PackageVersions, PreReleaseChain) {
  const char* chain[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0"};
  const std::size_t n = std::size(chain);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      // Comparing the indices yields the expected result for both directions and for an entry
      // against itself: i = 4, j = 5 wants Less, and i = 5, j = 4 wants Greater.
      const Order want = i < j ? Order::Less : i > j ? Order::Greater : Order::Equal;
      EXPECT_EQ(name(order_of(chain[i], chain[j])), name(want)) << chain[i] << " vs " << chain[j];
    }
  }
}

namespace {

// The two digests differ, so passing one in the other's place changes exactly one field of a
// receipt.
constexpr const char* kRuntime = "aa00000000000000000000000000000000000000000000000000000000000000";
constexpr const char* kPlugin = "bb00000000000000000000000000000000000000000000000000000000000000";

// A package with a release manifest and a prepared title folder whose title state may hold a
// runtime receipt.
class InstalledPackageRecord : public ::testing::Test {
 protected:
  // Leaves the title complete except for kelvo-state.json, which a test adds with write_state
  // before it records anything.
  void SetUp() override {
    package_ = t_.path() / "pkg";
    title_ = t_.path() / "data" / "titles" / "t1";
    fs::create_directories(title_);
    // Kept in a variable because the index below states the size and SHA-256 of these same bytes;
    // changing the text here keeps all three in step.
    const std::string manifest = "{\"format\": \"dir3o_native_process_manifest_v1\"}\n";
    write_package_versions_file(title_ / "process-manifest.json", manifest);
    JsonObject index{{"format", "ostrelin_content_index_v1"},
                     {"private_local_artifact", true},
                     {"redistributable", false},
                     {"recipe", "rev-a"},
                     {"content_key", "k1"},
                     {"process_manifest", JsonObject{{"path", "process-manifest.json"},
                                                     {"bytes", manifest.size()},
                                                     {"sha256", kelvo_base::hashing::sha256_hex(manifest)}}},
                     {"inputs", JsonObject{}}};
    write_package_versions_file(title_ / "content.tap", kelvo_base::legacy_json::pretty_file_bytes(index));
    set_version("1.4.0");
  }
  // Replaces the whole release manifest. An existing record stays as it is until
  // record_installed_package runs again.
  void set_version(const char* version) {
    JsonObject release{{"release", JsonObject{{"version", version}}}};
    write_package_versions_file(package_ / "release-manifest.json", kelvo_base::legacy_json::pretty_file_bytes(release));
  }
  // Without a value the "runtime" member is left out altogether, which is a different case from a
  // member of the wrong type. The recipe and content key repeat those of the index written in
  // SetUp, so change them together.
  void write_state(std::optional<JsonValue> runtime) {
    JsonObject state{{"format", "ostrelin_kelvo_state_v1"},
                     {"recipe", "rev-a"},
                     {"content_key", "k1"},
                     {"content", JsonObject{{"status", "ready"}}},
                     {"process", JsonObject{{"status", "ready"}}}};
    if (runtime) state.insert_or_assign("runtime", *runtime);
    write_package_versions_file(title_ / "kelvo-state.json", kelvo_base::legacy_json::pretty_file_bytes(state));
  }
  fs::path record_path() const { return title_ / "installed-package.json"; }
  std::string record_text() const { return kelvo_test::read_file(record_path()); }

  // googletest builds a new fixture object for each test, so the folders below this one are not
  // shared between tests.
  kelvo_test::TempDir t_;
  fs::path package_;
  fs::path title_;
};

// A digest passed as nullopt is omitted, not stored as null. The result serves both as the receipt
// in the title state and as the one handed to installed_package, so a test can make the two agree
// or differ.
JsonObject receipt(std::optional<const char*> runtime, std::optional<const char*> plugin) {
  JsonObject r{{"status", "ready"}};
  if (runtime) r.insert_or_assign("runtime_sha256", *runtime);
  if (plugin) r.insert_or_assign("plugin_sha256", *plugin);
  return r;
}

}  // namespace

TEST_F(InstalledPackageRecord, WrittenInFileFormAndTrustedWhileTheReceiptHolds) {
  write_state(JsonValue(receipt(kRuntime, kPlugin)));
  refresh::record_installed_package(package_, title_);
  // Compares the exact bytes, so member order, two-space indentation and the final newline are
  // part of what is fixed here.
  EXPECT_EQ(record_text(), std::string("{\n") +
                               "  \"format\": \"ostrelin_installed_package_v1\",\n"
                               "  \"plugin_sha256\": \"" + kPlugin + "\",\n"
                               "  \"runtime_sha256\": \"" + kRuntime + "\",\n"
                               "  \"version\": \"1.4.0\"\n"
                               "}\n");

  auto same = refresh::installed_package(title_, receipt(kRuntime, kPlugin));
  EXPECT_EQ(same.runtime_sha256, kRuntime);
  EXPECT_EQ(same.version, "1.4.0");

  // Another plugin (or runtime) than the one recorded: the version is no longer known.
  auto replaced = refresh::installed_package(title_, receipt(kRuntime, kRuntime));
  // The runtime digest is still reported when the version is withheld.
  EXPECT_EQ(replaced.runtime_sha256, kRuntime);
  EXPECT_EQ(replaced.version, std::nullopt);
  // The opposite mismatch: the plugin digest agrees and the runtime digest doesn't.
  EXPECT_EQ(refresh::installed_package(title_, receipt(kPlugin, kPlugin)).version, std::nullopt);
}

TEST_F(InstalledPackageRecord, ReceiptWithoutDigestsIsRecordedAsNullAndNeverTrusted) {
  write_state(JsonValue(receipt(std::nullopt, kPlugin)));
  refresh::record_installed_package(package_, title_);
  auto record = kelvo_base::legacy_json::load_object(record_text());
  ASSERT_TRUE(record);
  // The member is present and holds null; it is not left out of the record.
  EXPECT_EQ(*record->find("runtime_sha256"), JsonValue());
  // The same digest is missing on both sides, and that must not count as a match.
  auto identity = refresh::installed_package(title_, receipt(std::nullopt, kPlugin));
  EXPECT_EQ(identity.runtime_sha256, "");
  EXPECT_EQ(identity.version, std::nullopt);
}

TEST_F(InstalledPackageRecord, PackageWithoutVersionRecordsNull) {
  // SetUp has already written this manifest, so it is removed before the record is made.
  fs::remove(package_ / "release-manifest.json");
  write_state(JsonValue(receipt(kRuntime, kPlugin)));
  refresh::record_installed_package(package_, title_);
  auto record = kelvo_base::legacy_json::load_object(record_text());
  ASSERT_TRUE(record);
  EXPECT_EQ(*record->find("version"), JsonValue());
  // Both digests match here, so the missing version comes from the recorded null and not from a
  // mismatch.
  EXPECT_EQ(refresh::installed_package(title_, receipt(kRuntime, kPlugin)).version, std::nullopt);
}

TEST_F(InstalledPackageRecord, NothingIsWrittenWithoutALoadableTitleAndReceipt) {
  write_state(JsonValue(receipt(kRuntime, kPlugin)));
  refresh::record_installed_package(package_, title_);
  const std::string before = record_text();
  // The package now has another version than the record, so any rewrite below would show up as a
  // changed text.
  set_version("2.0.0");

  // A receipt that is not an object, and a title that no longer loads, keep the old record.
  write_state(JsonValue("ready"));
  refresh::record_installed_package(package_, title_);
  EXPECT_EQ(record_text(), before);
  // Here the state has no runtime member at all.
  write_state(std::nullopt);
  refresh::record_installed_package(package_, title_);
  EXPECT_EQ(record_text(), before);
  // Puts the good receipt back, so that the removed index is the only reason left for refusing.
  write_state(JsonValue(receipt(kRuntime, kPlugin)));
  fs::remove(title_ / "content.tap");
  refresh::record_installed_package(package_, title_);
  EXPECT_EQ(record_text(), before);

  // A fresh title folder that does not load gets no record at all.
  refresh::record_installed_package(package_, t_.path() / "data" / "titles" / "none");
  EXPECT_FALSE(fs::exists(t_.path() / "data" / "titles" / "none" / "installed-package.json"));
}

// Writes the record directly and needs no title state, since installed_package gets its receipt as
// an argument. The rows with a foreign format or a numeric version carry matching digests, so the
// named defect alone must withhold the version.
TEST_F(InstalledPackageRecord, DamagedRecordsGiveNoVersion) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "{"},
      {"not an object", "[]"},
      {"other format", R"({"format": "other", "version": "1.0", "runtime_sha256": ")" + std::string(kRuntime) +
                           R"(", "plugin_sha256": ")" + kPlugin + "\"}"},
      {"number version", R"({"format": "ostrelin_installed_package_v1", "version": 1, "runtime_sha256": ")" +
                             std::string(kRuntime) + R"(", "plugin_sha256": ")" + kPlugin + "\"}"},
      {"missing plugin digest", R"({"format": "ostrelin_installed_package_v1", "version": "1.0", "runtime_sha256": ")" +
                                    std::string(kRuntime) + "\"}"},
  };
  for (const auto& c : cases) {
    write_package_versions_file(record_path(), c.text);
    auto identity = refresh::installed_package(title_, receipt(kRuntime, kPlugin));
    EXPECT_EQ(identity.version, std::nullopt) << c.name;
    // The runtime digest comes from the receipt passed in, so even an unreadable record doesn't
    // lose it.
    EXPECT_EQ(identity.runtime_sha256, kRuntime) << c.name;
  }
  // A record that doesn't exist is treated like a damaged one.
  fs::remove(record_path());
  EXPECT_EQ(refresh::installed_package(title_, receipt(kRuntime, kPlugin)).version, std::nullopt);
}
