/*
 * Checks how source files are verified against a recipe: which are accepted, what a refusal says
 * and how much reading it took. The fixture writes three small files and builds a recipe whose
 * sizes and digests match them; tests then alter the recipe or the files and call verify(). That
 * helper records the bytes read in read_, which makes caching and early stops visible. Exact
 * matches pass on their own, while differing files need a data_compatibility entry in the recipe
 * and a verifier that agrees. An HD UI pack can be verified along with the inputs.
 */
#include <gtest/gtest.h>

#include "fixtures/title_fixture.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/family.hpp"
#include "kelvo_prepare/content.hpp"
#include "kelvo_prepare/hash_cache.hpp"
#include "kelvo_prepare/paths.hpp"
#include "support/links.hpp"
#include "support/json_print.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace content = kelvo_prepare::content;
namespace os = kelvo_base::os;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_prepare::hash_cache::HashCache;

std::string sha(std::string_view bytes) { return kelvo_base::hashing::sha256_hex(bytes); }
fs::path resolved(const fs::path& p) { return *kelvo_prepare::paths::resolve(p); }
std::string text(const fs::path& p) { return *kelvo_prepare::paths::path_string(resolved(p)); }

// Three different lengths, so a byte count tells how far verification got: 3000 after the code,
// 5048 after the ExHeader, 10048 after the RomFS.
const std::string kCode(3000, 'c');
const std::string kExheader(2048, 'x');
const std::string kRomfs(5000, 'r');
const std::uint64_t kAll = kCode.size() + kExheader.size() + kRomfs.size();

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvo_test::write_file(code_, kCode);
    kelvo_test::write_file(exheader_, kExheader);
    kelvo_test::write_file(romfs_, kRomfs);
  }
  static JsonObject contract(const std::string& bytes) {
    return JsonObject{{"bytes", bytes.size()}, {"sha256", sha(bytes)}};
  }
  // Returned by value, so a test can edit its copy without touching the files or other tests.
  JsonObject recipe() const {
    return JsonObject{{"id", "rev-a"},
                      {"inputs", JsonObject{{"code", contract(kCode)},
                                            {"exheader", contract(kExheader)},
                                            {"romfs", contract(kRomfs)}}}};
  }
  content::InputPaths paths() const { return {code_, exheader_, romfs_}; }
  // Verifies and tells how many bytes were read doing it.
  kelvo_base::Result<content::VerifiedInputs> verify(const JsonObject& r, HashCache& cache,
                                                     const content::DataCompatibilityVerifier& verifier = {},
                                                     const std::optional<content::HdUiPackRequest>& pack = {}) {
    // read_ is replaced on each call, also when verification fails, so the refusal tests can check
    // how much was read before the stop.
    const std::uint64_t before = os::bytes_read_total();
    auto v = content::verify_sources(r, paths(), cache, verifier, pack, CancelToken());
    read_ = os::bytes_read_total() - before;
    return v;
  }

  kelvo_test::TempDir t_;
  fs::path code_ = t_ / "code.bin";
  fs::path exheader_ = t_ / "exheader.bin";
  fs::path romfs_ = t_ / "romfs.bin";
  fs::path cache_file_ = t_ / "titles" / ".hash-cache.json";
  std::uint64_t read_ = 0;
};

TEST_F(VerifyTest, ExactInputsPassAndASecondVerificationReadsNothing) {
  HashCache cold(cache_file_, true);
  auto v = verify(recipe(), cold);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(read_, kAll);
  EXPECT_EQ(v->code.kind, "code");
  EXPECT_EQ(v->code.path, resolved(code_));
  EXPECT_EQ(v->code.bytes, kCode.size());
  EXPECT_EQ(v->code.sha256, sha(kCode));
  EXPECT_EQ(v->exheader.sha256, sha(kExheader));
  EXPECT_EQ(v->romfs.kind, "romfs");
  EXPECT_FALSE(v->hd_ui_pack);

  // A later run loads the saved cache and answers every input from it.
  HashCache warm(cache_file_, true);
  // The entries come from the file that the first verification saved, one per input, which is why
  // the read count below drops from 10048 to 0.
  EXPECT_EQ(warm.entries().size(), 3u);
  auto again = verify(recipe(), warm);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(read_, 0u);
  EXPECT_EQ(again->romfs.sha256, sha(kRomfs));
}

TEST_F(VerifyTest, AContentFamilyRecipeStillReadsEachInputOnce) {
  JsonObject r = recipe();
  r.insert_or_assign("data_compatibility", JsonObject{{"format", "ostrelin_content_family_v1"}});
  HashCache cache(cache_file_, true);
  bool called = false;
  auto v = verify(r, cache, [&](const JsonObject&, const content::InputPaths&) -> kelvo_base::Status {
    called = true;
    return {};
  });
  ASSERT_TRUE(v) << v.error().message;
  // The extra recipe key must not cause a second pass over the files: the total stays at 10048.
  EXPECT_EQ(read_, kAll);
  EXPECT_FALSE(called);  // the exact files need no verifier
  HashCache none(cache_file_, true);
  EXPECT_TRUE(verify(r, none));  // nor does a run without one
}

TEST_F(VerifyTest, RepackedInputsOfTheFamilyNeedTheVerifier) {
  JsonObject r = recipe();
  // The value is a bare string here, which shows that the presence of the key opens the family
  // path and not the shape of its value. Judging the value is left to the verifier.
  r.insert_or_assign("data_compatibility", "anything but null");
  const std::string repacked(4000, 'R');
  kelvo_test::write_file(romfs_, repacked);
  {
    HashCache cache(cache_file_, true);
    auto v = verify(r, cache);
    ASSERT_FALSE(v);
    // Internal and not UnsupportedRevision: the title was not judged, as the caller supplied
    // nothing to judge it with.
    EXPECT_EQ(v.error().kind, ErrorKind::Internal);
    EXPECT_EQ(v.error().message, "data-compatibility verifier is not available");
  }
  {
    HashCache cache(cache_file_, true);
    auto v = verify(r, cache, [](const JsonObject&, const content::InputPaths&) -> kelvo_base::Status {
      return kelvo_base::fail(KelvoError::make(ErrorKind::UnsupportedRevision, "not of this family"));
    });
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, ErrorKind::UnsupportedRevision);
    EXPECT_EQ(v.error().message, "not of this family");
    EXPECT_FALSE(fs::exists(cache_file_));  // saved only after success
  }
  HashCache cache(cache_file_, true);
  const fs::path* seen = nullptr;
  auto v = verify(r, cache, [&](const JsonObject& given, const content::InputPaths& p) -> kelvo_base::Status {
    EXPECT_TRUE(given.contains("data_compatibility"));
    seen = &p.romfs;
    return {};
  });
  ASSERT_TRUE(v) << v.error().message;
  // Compares addresses, not values: InputPaths refers to the caller's paths, so those must outlive
  // the call, and the verifier gets the path as given and not the resolved one.
  EXPECT_EQ(seen, &romfs_);
  EXPECT_EQ(v->romfs.bytes, repacked.size());
  EXPECT_EQ(v->romfs.sha256, sha(repacked));
  // 10048 - 5000 + 4000 = 9048. Even with a size that cannot match the contract, the file is read
  // once, because its own digest has to be reported.
  EXPECT_EQ(read_, kAll - kRomfs.size() + repacked.size());
}

// The install pipeline's verifier: a title packed another way than the recipe's own files is
// accepted by its content family, and then stands for itself.
TEST(VerifyFamily, TheExecutionFamilyCheckAcceptsARepackedTitle) {
  kelvo_test::TempDir t;
  const auto title = kelvo_fixtures::make_synthetic_title(11);
  title.write_to(t.path());
  const fs::path code = t / "code.bin", exheader = t / "exheader.bin", romfs = t / "romfs.bin";
  const content::InputPaths paths{code, exheader, romfs};
  HashCache cache(t / "cache.json", true);
  const CancelToken cancel;
  auto v = content::verify_sources(kelvo_fixtures::family_recipe("fam", title), paths, cache,
                                   content::execution_family_verifier(cancel), std::nullopt, cancel);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->romfs.sha256, kelvo_fixtures::sha256_hex_of(title.romfs));
  EXPECT_EQ(v->romfs.bytes, title.romfs.size());

  // Another title's RomFS is not of the family.
  kelvo_test::write_file(romfs, std::string(title.romfs.size(), 'z'));
  auto other = content::verify_sources(kelvo_fixtures::family_recipe("fam", title), paths, cache,
                                       content::execution_family_verifier(cancel), std::nullopt, cancel);
  ASSERT_FALSE(other);
}

// A row edits a valid recipe while the files stay good, so the refusal comes from the contract
// side.
struct Refusal {
  const char* name;
  std::function<void(JsonObject&)> change;
  ErrorKind kind;
  std::string message;
  std::uint64_t read;  // bytes read before the refusal
};

TEST_F(VerifyTest, RefusalsNameWhatIsWrongAndStopThere) {
  // These return references into the row's own recipe, so edits change it in place. They
  // dereference the lookups unchecked and therefore need the objects they pass through to be
  // present.
  auto inputs = [](JsonObject& r) -> JsonObject& { return *r.find("inputs")->as_object(); };
  auto code = [&](JsonObject& r) -> JsonObject& { return *inputs(r).find("code")->as_object(); };
  const std::string other = std::string(64, 'e');
  // Inputs are handled in the order code, ExHeader, RomFS, and a contract is looked at when its
  // turn comes. A missing RomFS contract is therefore noticed after 3000 + 2048 = 5048 bytes, a
  // bad ExHeader contract after 3000. Within one input the size is compared before hashing, so a
  // wrong size costs no reading, while a wrong digest costs the 3000 bytes of the code. The size
  // must be an integer: 3000.0 and the text "3000" are refused although they look equal, and a
  // missing one is shown as None.
  const std::vector<Refusal> cases = {
      {"inputs missing", [](JsonObject& r) { r.erase("inputs"); }, ErrorKind::InvalidInput,
       "revision recipe input contracts are malformed", 0},
      {"inputs an array", [](JsonObject& r) { r.insert_or_assign("inputs", kelvo_base::JsonArray{}); },
       ErrorKind::InvalidInput, "revision recipe input contracts are malformed", 0},
      {"romfs contract missing", [&](JsonObject& r) { inputs(r).erase("romfs"); }, ErrorKind::InvalidInput,
       "revision recipe has no romfs contract", kCode.size() + kExheader.size()},
      {"exheader contract not an object", [&](JsonObject& r) { inputs(r).insert_or_assign("exheader", 5); },
       ErrorKind::InvalidInput, "revision recipe has no exheader contract", kCode.size()},
      {"size as a float", [&](JsonObject& r) { code(r).insert_or_assign("bytes", 3000.0); },
       ErrorKind::UnsupportedRevision, "code size mismatch: expected 3000.0, got 3000", 0},
      {"size missing", [&](JsonObject& r) { code(r).erase("bytes"); }, ErrorKind::UnsupportedRevision,
       "code size mismatch: expected None, got 3000", 0},
      {"size as text", [&](JsonObject& r) { code(r).insert_or_assign("bytes", "3000"); },
       ErrorKind::UnsupportedRevision, "code size mismatch: expected 3000, got 3000", 0},
      {"size negative", [&](JsonObject& r) { code(r).insert_or_assign("bytes", -3000); },
       ErrorKind::UnsupportedRevision, "code size mismatch: expected -3000, got 3000", 0},
      {"other digest, shown lowercased", [&](JsonObject& r) { code(r).insert_or_assign("sha256", std::string(64, 'E')); },
       ErrorKind::UnsupportedRevision, "code SHA-256 mismatch: expected " + other + ", got " + sha(kCode),
       kCode.size()},
      {"digest missing", [&](JsonObject& r) { code(r).erase("sha256"); }, ErrorKind::UnsupportedRevision,
       "code SHA-256 mismatch: expected , got " + sha(kCode), kCode.size()},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    JsonObject r = recipe();
    c.change(r);
    // A new cache for each row, since one carried over could answer for the code and lower the
    // read counts.
    HashCache cache(cache_file_, false);
    auto v = verify(r, cache);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, c.kind);
    EXPECT_EQ(v.error().message, c.message);
    EXPECT_FALSE(v.error().reason);
    EXPECT_FALSE(v.error().operation);
    EXPECT_EQ(read_, c.read);
  }
}

TEST_F(VerifyTest, AnUppercaseContractDigestMatches) {
  JsonObject r = recipe();
  std::string upper = sha(kExheader);
  // The cast matters because std::toupper is undefined for negative values other than EOF, and
  // char may be signed.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  r.find("inputs")->as_object()->find("exheader")->as_object()->insert_or_assign("sha256", upper);
  HashCache cache(cache_file_, true);
  auto v = verify(r, cache);
  ASSERT_TRUE(v) << v.error().message;
  // Case is folded for the comparison; the result still carries the computed lowercase digest.
  EXPECT_EQ(v->exheader.sha256, sha(kExheader));
}

TEST_F(VerifyTest, AnInputThatIsALinkOrAFolderIsRefused) {
  fs::create_directory(t_ / "real");
  kelvo_test::write_file(t_ / "real" / "code.bin", kCode);
  fs::remove(code_);
  // The helper returns something empty on success. Where links cannot be made, the whole test is
  // skipped, the folder part below included.
  if (!kelvo_test::make_symlink(t_ / "real" / "code.bin", code_).empty()) GTEST_SKIP() << "no links here";
  HashCache cache(cache_file_, false);
  auto v = verify(recipe(), cache);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, ErrorKind::InvalidInput);
  // The link is seen although the message names where it leads.
  EXPECT_EQ(v.error().message, "code input is not a regular file: " + text(t_ / "real" / "code.bin"));
  EXPECT_EQ(read_, 0u);

  // Removes the link itself and leaves the file it points to; the path is then free for a folder.
  fs::remove(code_);
  fs::create_directory(code_);
  v = verify(recipe(), cache);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "code input is not a regular file: " + text(code_));
}

TEST_F(VerifyTest, TheHdUiPackIsVerifiedInTheSamePass) {
  const std::string pack_bytes = "PK pack";
  kelvo_test::write_file(t_ / "pack.zip", pack_bytes);
  // An empty contract stands for a recipe that does not support a pack, which is different from
  // not asking for one.
  auto request = [&](std::optional<content::PackContract> c) {
    return std::optional<content::HdUiPackRequest>(content::HdUiPackRequest{t_ / "pack.zip", std::move(c)});
  };
  {
    HashCache cache(cache_file_, true);
    auto v = verify(recipe(), cache, {}, request(content::PackContract{"hd_ui_pack", sha(pack_bytes)}));
    ASSERT_TRUE(v) << v.error().message;
    ASSERT_TRUE(v->hd_ui_pack);
    EXPECT_EQ(v->hd_ui_pack->kind, "hd_ui_pack");
    EXPECT_EQ(v->hd_ui_pack->bytes, pack_bytes.size());
    EXPECT_EQ(v->hd_ui_pack->path, resolved(t_ / "pack.zip"));
  }
  HashCache cache(cache_file_, false);
  auto none = verify(recipe(), cache, {}, request(std::nullopt));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(none.error().message, "revision recipe does not support the HD UI texture pack");

  // The pack's digest is compared exactly, without folding case.
  std::string upper = sha(pack_bytes);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto mismatch = verify(recipe(), cache, {}, request(content::PackContract{"hd_ui_pack", upper}));
  ASSERT_FALSE(mismatch);
  // A recipe input accepts an uppercase digest, the pack does not, and its mismatch is
  // ArtifactIntegrity where a recipe input gives UnsupportedRevision.
  EXPECT_EQ(mismatch.error().kind, ErrorKind::ArtifactIntegrity);
  EXPECT_EQ(mismatch.error().message,
            "HD UI texture pack archive SHA-256 mismatch: expected " + upper + ", got " + sha(pack_bytes));

  fs::remove(t_ / "pack.zip");
  auto missing = verify(recipe(), cache, {}, request(content::PackContract{"hd_ui_pack", sha(pack_bytes)}));
  ASSERT_FALSE(missing);
  // text() still works for the deleted file, since resolving does not need the last component to
  // exist.
  EXPECT_EQ(missing.error().message, "HD UI texture pack archive is not a regular file: " + text(t_ / "pack.zip"));
}

TEST(VerifiedInput, JsonAndDebugTexts) {
  // Put together by hand, with no file needed behind it: both texts are made from the stored
  // values, and "ab" passes through although it is too short for a SHA-256 digest.
  const content::VerifiedInput in{"code", kelvo_base::os::path_from_utf8("/data/code.bin"), 12, "ab"};
  auto j = in.as_json();
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, (JsonObject{{"path", "/data/code.bin"}, {"bytes", 12}, {"sha256", "ab"}}));
  EXPECT_EQ(in.debug_text(), "VerifiedInput { kind: \"code\", path: \"/data/code.bin\", bytes: 12, sha256: \"ab\" }");
}

}  // namespace
