/*
 * Checks how a prepared title folder is loaded: what is read, which damage is refused, and with
 * which error. Each test starts from its own freshly prepared title, edits its JSON documents or
 * input files, and then loads the folder. A running total of bytes read, sampled around the load,
 * lets a test tell a refusal based on the documents from one that came after hashing inputs. The
 * table tests prepare another title for each row, because the damage is not undone. Sizes that are
 * compared with the count have to be taken after the last edit.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_prepare/content.hpp"
#include "kelvo_prepare/paths.hpp"
#include "support/json_print.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"
#include "title_setup.hpp"

namespace {

namespace fs = std::filesystem;
namespace content = kelvo_prepare::content;
namespace os = kelvo_base::os;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_prepare_test::TitleSetup;

// The first name matters to the tests: when this list is passed, inputs[0] is expected to be the
// code input.
constexpr std::string_view kAll[] = {"code", "exheader", "romfs"};
// Asks for a single input, so a test can show that the other two are neither returned nor read.
constexpr std::string_view kCode[] = {"code"};

// The result is dereferenced without a check, so the file must exist and hold a JSON object.
JsonObject load(const fs::path& p) { return *kelvo_base::fsutil::load_json_object(p); }
void store(const fs::path& p, const JsonValue& v) { kelvo_test::write_file(p, kelvo_base::legacy_json::pretty_file_bytes(v)); }
// The conversion is dereferenced unchecked too. Its result serves both as a path member to store
// in a document and as the expected end of an error message.
std::string text(const fs::path& p) { return *kelvo_prepare::paths::path_string(p); }

// A freshly prepared title, with the means to damage it and to count what loading it reads.
struct Prepared {
  // A larger RomFS, so that a read of any input stands out from reading the documents.
  Prepared() : t_(kelvo_fixtures::ExheaderFields{}, 0x40000) {
    // EXPECT is used because gtest's fatal assertions return from the enclosing function and do
    // not compile in a constructor. If preparing fails, dir_ stays empty and the loads that follow
    // fail as well.
    auto r = t_.prepare();
    EXPECT_TRUE(r) << r.error().message;
    if (r) dir_ = r->directory;
  }
  // Takes the running total before and after the call, so read_ covers this load alone and not
  // what the test's own helpers read in between. A failed load sets it too, which the refusal
  // tests depend on.
  kelvo_base::Result<content::PreparedContent> load_counting(std::span<const std::string_view> kinds,
                                                            const CancelToken& cancel = CancelToken()) {
    const std::uint64_t before = os::bytes_read_total();
    auto r = content::load_prepared_content(dir_, kinds, cancel);
    read_ = os::bytes_read_total() - before;
    return r;
  }
  // Rewrites one document as a whole. Nothing else is brought into line, so a record about this
  // document in another one goes stale, and several tests rely on that.
  void edit(const char* name, const std::function<void(JsonObject&)>& change) {
    JsonObject o = load(dir_ / name);
    change(o);
    store(dir_ / name, o);
  }
  // Rewrites the manifest and records its new identity in the index, as a careful forger would.
  void forge_manifest(const std::function<void(JsonObject&)>& change) {
    JsonObject m = load(dir_ / "process-manifest.json");
    change(m);
    const std::string bytes = kelvo_base::legacy_json::pretty_file_bytes(m);
    kelvo_test::write_file(dir_ / "process-manifest.json", bytes);
    edit("content.tap", [&](JsonObject& i) {
      JsonObject& pm = *i.find("process_manifest")->as_object();
      pm.insert_or_assign("bytes", bytes.size());
      pm.insert_or_assign("sha256", kelvo_base::hashing::sha256_hex(bytes));
    });
  }
  // Sizes come from the disk at the time of the call, and fs::file_size throws if a document is
  // gone. Use it after the last edit and only while all three files exist.
  std::uint64_t documents_size() const {
    return fs::file_size(dir_ / "content.tap") + fs::file_size(dir_ / "kelvo-state.json") +
           fs::file_size(dir_ / "process-manifest.json");
  }

  TitleSetup t_;
  fs::path dir_;
  // Bytes read by the latest load_counting call. Direct calls to load_prepared_content leave it
  // unchanged.
  std::uint64_t read_ = 0;
};

// Prepared is kept apart from the gtest fixture so that a table test can construct a new one for
// each row, while ordinary tests inherit one ready made.
class LoadTest : public ::testing::Test, public Prepared {};

TEST_F(LoadTest, AnUntouchedFolderLoadsWithTheInputsAskedFor) {
  auto all = load_counting(kAll);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->directory, dir_);
  EXPECT_EQ(all->index, load(dir_ / "content.tap"));
  EXPECT_EQ(all->state, load(dir_ / "kelvo-state.json"));
  ASSERT_EQ(all->inputs.size(), 3u);
  EXPECT_EQ(all->inputs[0].kind, "code");
  EXPECT_EQ(all->inputs[0].path, t_.inputs.code.path);
  EXPECT_EQ(all->inputs[0].bytes, t_.inputs.code.bytes);
  EXPECT_EQ(all->inputs[0].sha256, t_.inputs.code.sha256);
  EXPECT_EQ(all->input("romfs")->path, t_.inputs.romfs.path);
  // An equality rather than a bound: it holds when the documents and each requested input are read
  // once in full, and a second hashing pass over any input would exceed it.
  EXPECT_EQ(read_, documents_size() + t_.inputs.code.bytes + t_.inputs.exheader.bytes + t_.inputs.romfs.bytes);

  auto code = load_counting(kCode);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->inputs.size(), 1u);
  // The index still has a record for romfs, but an input that was not requested is absent from the
  // result and looked up as null.
  EXPECT_EQ(code->input("romfs"), nullptr);
  EXPECT_EQ(read_, documents_size() + t_.inputs.code.bytes);

  // An empty request is valid. The documents are still read and checked, and the count falls to
  // their size alone.
  auto none = load_counting({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->inputs.empty());
  EXPECT_EQ(none->input("code"), nullptr);
  EXPECT_EQ(read_, documents_size());
}

// One row of a damage table. The change receives the whole Prepared, so it can reach the documents
// through dir_ and the input files through t_.
struct Tamper {
  const char* name;
  std::function<void(Prepared&)> change;
  ErrorKind kind;
  std::string message;  // exact, or its beginning when it ends with a space
};

// Each kind of damage is found from the documents alone: no input is read.
TEST_F(LoadTest, DamageToTheDocumentsIsFoundBeforeAnyInputIsRead) {
  // Rows that store 1 or 0 where a boolean belongs expect the format refusal, so numbers do not
  // pass for true or false. An erased member is expected to give the same answer as a wrong one.
  // The text "[1]" is valid JSON, but its root is an array and not an object.
  const std::vector<Tamper> cases = {
      {"no content index", [](Prepared& t) { fs::remove(t.dir_ / "content.tap"); }, ErrorKind::InvalidInput,
       "prepared Kelvo output is incomplete: Cannot read "},
      {"state not JSON", [](Prepared& t) { kelvo_test::write_file(t.dir_ / "kelvo-state.json", "[1]"); },
       ErrorKind::InvalidInput, "prepared Kelvo output is incomplete: "},
      {"other index format", [](Prepared& t) { t.edit("content.tap", [](JsonObject& i) { i.insert_or_assign("format", "ostrelin_content_index_v2"); }); },
       ErrorKind::UnsupportedFormat, "prepared Kelvo output has an unsupported format"},
      {"private artifact as 1", [](Prepared& t) { t.edit("content.tap", [](JsonObject& i) { i.insert_or_assign("private_local_artifact", 1); }); },
       ErrorKind::UnsupportedFormat, "prepared Kelvo output has an unsupported format"},
      {"redistributable missing", [](Prepared& t) { t.edit("content.tap", [](JsonObject& i) { i.erase("redistributable"); }); },
       ErrorKind::UnsupportedFormat, "prepared Kelvo output has an unsupported format"},
      {"redistributable as 0", [](Prepared& t) { t.edit("content.tap", [](JsonObject& i) { i.insert_or_assign("redistributable", 0); }); },
       ErrorKind::UnsupportedFormat, "prepared Kelvo output has an unsupported format"},
      {"other state format", [](Prepared& t) { t.edit("kelvo-state.json", [](JsonObject& s) { s.erase("format"); }); },
       ErrorKind::UnsupportedFormat, "prepared Kelvo output has an unsupported format"},
      {"state of another recipe", [](Prepared& t) { t.edit("kelvo-state.json", [](JsonObject& s) { s.insert_or_assign("recipe", "rev-b"); }); },
       ErrorKind::ArtifactIntegrity, "Kelvo state does not match its prepared content"},
      {"state of another key", [](Prepared& t) { t.edit("kelvo-state.json", [](JsonObject& s) { s.erase("content_key"); }); },
       ErrorKind::ArtifactIntegrity, "Kelvo state does not match its prepared content"},
      {"content not ready", [](Prepared& t) { t.edit("kelvo-state.json", [](JsonObject& s) { s.insert_or_assign("content", JsonObject{{"status", "failed"}}); }); },
       ErrorKind::ArtifactIntegrity, "Kelvo state does not match its prepared content"},
      {"process failed", [](Prepared& t) { t.edit("kelvo-state.json", [](JsonObject& s) { s.insert_or_assign("process", JsonObject{{"status", "failed"}}); }); },
       ErrorKind::ArtifactIntegrity, "Kelvo state does not match its prepared content"},
      {"no input records", [](Prepared& t) { t.edit("content.tap", [](JsonObject& i) { i.erase("inputs"); }); },
       ErrorKind::InvalidInput, "content.tap is missing process or input metadata"},
      {"manifest record an array", [](Prepared& t) { t.edit("content.tap", [](JsonObject& i) { i.insert_or_assign("process_manifest", kelvo_base::JsonArray{}); }); },
       ErrorKind::InvalidInput, "content.tap is missing process or input metadata"},
      {"manifest elsewhere", [](Prepared& t) {
         // This leads one level above the title folder. The expected message speaks of the
         // location and not of an unreadable file, so the location has to be judged first.
         t.edit("content.tap", [](JsonObject& i) { i.find("process_manifest")->as_object()->insert_or_assign("path", "../process-manifest.json"); });
       }, ErrorKind::ArtifactIntegrity, "content.tap process manifest escapes its prepared directory"},
      {"manifest path missing", [](Prepared& t) {
         // A record without a path is refused in the same words as one that leads outside.
         t.edit("content.tap", [](JsonObject& i) { i.find("process_manifest")->as_object()->erase("path"); });
       }, ErrorKind::ArtifactIntegrity, "content.tap process manifest escapes its prepared directory"},
      {"manifest removed", [](Prepared& t) { fs::remove(t.dir_ / "process-manifest.json"); }, ErrorKind::InvalidInput,
       "cannot verify process manifest: "},
      {"manifest edited", [](Prepared& t) {
         // Only the manifest is rewritten. The index keeps the old size and digest, and that
         // mismatch is what must be caught.
         JsonObject m = load(t.dir_ / "process-manifest.json");
         m.find("primary_thread")->as_object()->insert_or_assign("priority", 1);
         store(t.dir_ / "process-manifest.json", m);
       }, ErrorKind::ArtifactIntegrity, "process manifest changed after content preparation"},
      {"manifest record of another size", [](Prepared& t) {
         // The reverse case: the manifest and its recorded digest still agree, and the wrong size
         // alone is enough for a refusal.
         t.edit("content.tap", [](JsonObject& i) { i.find("process_manifest")->as_object()->insert_or_assign("bytes", 1); });
       }, ErrorKind::ArtifactIntegrity, "process manifest changed after content preparation"},
      {"input record missing", [](Prepared& t) {
         // The inputs member is still an object, so the general metadata refusal does not apply
         // and the message names the one kind that is missing.
         t.edit("content.tap", [](JsonObject& i) { i.find("inputs")->as_object()->erase("romfs"); });
       }, ErrorKind::InvalidInput, "content.tap is missing romfs input metadata"},
  };
  for (const Tamper& c : cases) {
    SCOPED_TRACE(c.name);
    Prepared fresh;
    c.change(fresh);
    auto r = fresh.load_counting(kAll);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    // The open-ended messages go on with the wording of a lower layer, which may differ between
    // platforms. So "cannot verify process manifest: " is compared as a beginning, while "process
    // manifest changed after content preparation" must match in full.
    if (c.message.ends_with(' ')) {
      EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, c.message);
    }
    // Holds for the rows with a removed file too: their error carries no system code.
    EXPECT_FALSE(r.error().os_code);
    // documents_size() would throw for the rows that removed a document, so a fixed limit is used:
    // 3 * 65536 = 196608 bytes, or 64 KiB for each document.
    EXPECT_LE(fresh.read_, 3 * 64 * 1024u);
    EXPECT_LT(fresh.read_, fresh.t_.inputs.romfs.bytes);  // no input was hashed
  }
}

// Changed inputs: gone, replaced, resized, rewritten. The manifest is forged consistently where
// needed, so only the input check can notice.
TEST_F(LoadTest, AnyChangeToAnInputIsChanged) {
  // A deleted input and a folder in its place expect the same words as altered bytes, so absence
  // counts as a change. UnreadableInputMetadataIsAnErrorNotAChange covers the failures that do
  // not.
  const std::vector<Tamper> cases = {
      {"deleted", [](Prepared& t) { fs::remove(t.t_.romfs()); }, ErrorKind::ArtifactIntegrity,
       "romfs input changed after content preparation"},
      {"a folder in its place", [](Prepared& t) { fs::remove(t.t_.romfs()); fs::create_directory(t.t_.romfs()); },
       ErrorKind::ArtifactIntegrity, "romfs input changed after content preparation"},
      {"one byte longer", [](Prepared& t) {
         kelvo_test::write_file(t.t_.exheader(), kelvo_test::read_file(t.t_.exheader()) + "x");
       }, ErrorKind::ArtifactIntegrity, "exheader input changed after content preparation"},
      {"same size, other bytes", [](Prepared& t) {
         std::string b = kelvo_test::read_file(t.t_.code());
         // Flipping one bit keeps the length, so the size check passes and only the digest can
         // tell. The code file must be longer than 100 bytes for this index to be valid.
         b[100] ^= 1;
         kelvo_test::write_file(t.t_.code(), b);
       }, ErrorKind::ArtifactIntegrity, "code input changed after content preparation"},
      {"recorded digest differs", [](Prepared& t) {
         t.edit("content.tap", [](JsonObject& i) {
           // Here the file is intact and the record is altered. The value has the 64 characters of
           // a SHA-256 digest, so the row tests the comparison and not the format.
           i.find("inputs")->as_object()->find("exheader")->as_object()->insert_or_assign("sha256", std::string(64, '0'));
         });
       }, ErrorKind::ArtifactIntegrity, "exheader input changed after content preparation"},
  };
  for (const Tamper& c : cases) {
    SCOPED_TRACE(c.name);
    Prepared fresh;
    c.change(fresh);
    auto r = fresh.load_counting(kAll);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
    // Only the kinds asked for are examined.
    EXPECT_TRUE(fresh.load_counting({})) << c.name;
  }
}

TEST_F(LoadTest, AnInputThatBecameALinkIsChanged) {
  const fs::path real = t_.data() / "elsewhere.bin";
  // The same bytes stay reachable under the old name once the link is made, so size and digest
  // would both match and only the link itself can cause the refusal.
  fs::rename(t_.code(), real);
  // make_symlink returns an empty string on success and otherwise the reason. Windows may require
  // a privilege for links, so a failure skips the test.
  if (!kelvo_test::make_symlink(real, t_.code()).empty()) GTEST_SKIP() << "no links here";
  auto r = content::load_prepared_content(dir_, kCode, CancelToken());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "code input changed after content preparation");
}

// An input whose metadata cannot be read for a reason other than its absence is not "changed":
// the failure is reported with the OS's own words, code and reason. A name no file system
// allows stands in for an access-denied folder, which a test run by an administrator cannot
// make: one longer than any allows (POSIX), or one with characters Windows refuses.
TEST_F(LoadTest, UnreadableInputMetadataIsAnErrorNotAChange) {
  fs::path unreadable;
  std::optional<os::OsError> cause;
  // Takes the first name whose lookup fails with something other than NotFound. Keeping the real
  // error, instead of writing a code into the test, lets the expected text, kind and code follow
  // the platform.
  for (const std::string& name : {std::string(300, 'x'), std::string("a<b>?.bin")}) {
    auto attributes = os::attributes_nofollow(t_.data() / name);
    if (!attributes && attributes.error().klass != os::IoClass::NotFound) {
      unreadable = t_.data() / name;
      cause = attributes.error();
      break;
    }
  }
  // Stops here because the lines below dereference cause.
  ASSERT_TRUE(cause) << "no name here fails otherwise than as not found";
  edit("content.tap", [&](JsonObject& i) {
    i.find("inputs")->as_object()->find("code")->as_object()->insert_or_assign("path", text(unreadable));
  });
  auto r = load_counting(kCode);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cannot verify prepared code input: " + cause->text);
  EXPECT_EQ(r.error().kind, kelvo_base::error::os_kind(*cause));
  // An error without a numeric code must leave os_code empty and not report a zero.
  EXPECT_EQ(r.error().os_code, cause->has_code() ? std::optional<std::int32_t>(cause->code) : std::nullopt);
  EXPECT_EQ(r.error().reason, kelvo_base::error::os_reason(*cause));
}

// A stored path that holds a NUL character is refused, naming the member, before any input is
// read: the system would take the path only up to the NUL.
TEST_F(LoadTest, AStoredPathWithANulIsRefused) {
  // Both paths belong to the fixture's own title but are stored into a fresh one below. The
  // expected message concerns the NUL, so it has to come before any check of where the path leads.
  const std::string code_text = text(t_.code());
  const std::string manifest_text = text(dir_ / "process-manifest.json");
  const struct {
    const char* field;
    std::function<void(JsonObject&)> change;
  } cases[] = {
      {"content.tap inputs.code.path",
       [&](JsonObject& i) {
         // The NUL is appended as a char because std::string then keeps it and counts it.
         // Appending the literal "\0x" would add nothing, since a C string ends at its first NUL.
         i.find("inputs")->as_object()->find("code")->as_object()->insert_or_assign("path", code_text + '\0' + "x");
       }},
      {"content.tap process_manifest.path",
       [&](JsonObject& i) {
         i.find("process_manifest")->as_object()->insert_or_assign("path", manifest_text + '\0' + "x");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    Prepared fresh;
    fresh.edit("content.tap", c.change);
    auto r = fresh.load_counting(kCode);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, std::string(c.field) + " must not contain a NUL character");
    // A bound and not an equality, since the refusal may come before all three documents have been
    // read.
    EXPECT_LE(fresh.read_, fresh.documents_size()) << "no input was read";
  }
}

TEST_F(LoadTest, TheFolderMustBeARealFolder) {
  const fs::path link = t_.data() / "title-link";
  auto missing = content::load_prepared_content(t_.data() / "no-such-title", {}, CancelToken());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(missing.error().message, "prepared directory is invalid: " + text(t_.data() / "no-such-title"));
  auto file = content::load_prepared_content(dir_ / "content.tap", {}, CancelToken());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, "prepared directory is invalid: " + text(dir_ / "content.tap"));
  // The link case stands last because a skip ends the test, and the two cases above need no links.
  if (!kelvo_test::make_symlink(dir_, link).empty()) GTEST_SKIP() << "no links here";
  auto linked = content::load_prepared_content(link, {}, CancelToken());
  ASSERT_FALSE(linked);
  // Seen through the link; the message names where it leads.
  EXPECT_EQ(linked.error().message, "prepared directory is invalid: " + text(dir_));
}

TEST_F(LoadTest, UppercaseDigestsAndFloatSizesStillMatch) {
  edit("content.tap", [](JsonObject& i) {
    JsonObject& code = *i.find("inputs")->as_object()->find("code")->as_object();
    std::string d = *code.find("sha256")->as_string();
    for (char& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    code.insert_or_assign("sha256", d);
    // A size of 5000 becomes 5000.0 here. The value is still whole and must match; a double holds
    // integers exactly up to 2^53.
    code.insert_or_assign("bytes", static_cast<double>(*code.find("bytes")->as_u64()));
    JsonObject& pm = *i.find("process_manifest")->as_object();
    pm.insert_or_assign("bytes", static_cast<double>(*pm.find("bytes")->as_u64()));
  });
  auto r = content::load_prepared_content(dir_, kCode, CancelToken());
  ASSERT_TRUE(r) << r.error().message;
  // The result must carry the digest as preparing produced it, not the uppercase text now in the
  // index.
  EXPECT_EQ(r->inputs[0].sha256, t_.inputs.code.sha256);
}

// The record is first removed and then replaced by a string, so neither its absence nor a wrong
// type may stop a load.
TEST_F(LoadTest, TheModuleRecordDoesNotMatterHere) {
  edit("kelvo-state.json", [](JsonObject& s) { s.erase("module"); });
  EXPECT_TRUE(content::load_prepared_content(dir_, {}, CancelToken()));
  edit("kelvo-state.json", [](JsonObject& s) { s.insert_or_assign("module", "anything"); });
  EXPECT_TRUE(content::load_prepared_content(dir_, {}, CancelToken()));
}

// A folder of the older absolute layout names its manifest by its full path: it loads where it
// was written and refuses to load once moved, since its manifest record then points away.
TEST_F(LoadTest, AnAbsoluteManifestPathHoldsOnlyInPlace) {
  edit("content.tap", [&](JsonObject& i) {
    i.find("process_manifest")->as_object()->insert_or_assign("path", text(dir_ / "process-manifest.json"));
    i.erase("path_mode");
  });
  // Loading in place first shows that the edited layout is accepted, so the refusal after the
  // rename is due to the move alone.
  ASSERT_TRUE(content::load_prepared_content(dir_, {}, CancelToken()));
  const fs::path moved = dir_.parent_path() / "moved";
  fs::rename(dir_, moved);
  auto r = content::load_prepared_content(moved, {}, CancelToken());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "content.tap process manifest escapes its prepared directory");
}

TEST_F(LoadTest, CancellationWhileHashingIsNotAVerificationFailure) {
  CancelToken cancel;
  // Cancelling before the call makes the outcome independent of timing. The message must be the
  // bare cancellation text, without a "cannot verify" prefix in front.
  cancel.cancel();
  auto r = content::load_prepared_content(dir_, kAll, cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(r.error().message, "The operation was cancelled");
}

// Text that already starts with the prefix comes back unchanged. Otherwise an error handed through
// two layers would read "cannot verify x: cannot verify x: denied".
TEST(Prefixed, AddsThePrefixOnce) {
  EXPECT_EQ(content::prefixed("cannot verify x", "Read failed: eof"), "cannot verify x: Read failed: eof");
  EXPECT_EQ(content::prefixed("cannot verify x", "cannot verify x: denied"), "cannot verify x: denied");
}

}  // namespace
