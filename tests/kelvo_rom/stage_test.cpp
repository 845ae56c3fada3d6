/*
 * Checks that stage_directory copies code.bin, exheader.bin and romfs.bin from a folder into a new
 * staging folder and reports their sizes, digests and program id. The tests start from a good
 * folder, mostly one written by make_source, then spoil it, cancel the run or pick an awkward
 * staging path. Snapshots taken before and after the call show that a refused or cancelled run
 * leaves the disk as it was. The last test calls the smaller helpers of the stage namespace
 * directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kelvo_base/os/files.hpp"
#include "kelvo_rom/extract.hpp"
#include "kelvo_rom/paths.hpp"
#include "kelvo_rom/publish.hpp"
#include "kelvo_rom/stage.hpp"
#include "rom_test_util.hpp"
#include "support/remove_all.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_rom::stage::stage_directory;
using rom_test::Bytes;
using rom_test::read_bytes;
using rom_test::write_bytes;

std::string utf8(const fs::path& p) { return kelvo_base::os::path_to_utf8(p); }

// A folder with the three inputs of the test title, as another tool would leave them.
struct SourceFolder {
  fs::path path;
  // The bytes as they were written, so a staged copy can be compared with them without reading the
  // source again.
  Bytes code, exheader, romfs;
};

SourceFolder make_source(const fs::path& p, bool big_romfs = false) {
  const auto& title = rom_test::test_title(big_romfs);
  SourceFolder s{p, title.code, kelvo_fixtures::make_exheader(title, title.program_id, false),
                 kelvo_fixtures::build_romfs(title.romfs)};
  // Parents are created too, which the test with the source at home/dump relies on.
  fs::create_directories(p);
  write_bytes(p / "code.bin", s.code);
  write_bytes(p / "exheader.bin", s.exheader);
  write_bytes(p / "romfs.bin", s.romfs);
  return s;
}

TEST(StageDirectory, CopiesHashesAndReadsTheProgramId) {
  kelvo_test::TempDir tmp;
  const SourceFolder source = make_source(tmp / "dump");
  const auto before = rom_test::snapshot(source.path);
  // Neither "staging" nor "one" exists yet, so the call has to create both levels.
  auto r = stage_directory(source.path, tmp / "staging" / "one", CancelToken());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->container, kelvo_rom::ContainerKind::ExtractedFolder);
  EXPECT_EQ(r->partition_index, 0u);
  EXPECT_EQ(r->program_id, rom_test::test_title().program_id);
  const std::pair<const kelvo_rom::ExtractedFile*, const Bytes*> files[] = {
      {&r->code, &source.code}, {&r->exheader, &source.exheader}, {&r->romfs, &source.romfs}};
  for (auto [file, content] : files) {
    // The result holds the resolved form of the staging path, so the expected side must go through
    // resolve as well; the path as passed in could differ from it.
    EXPECT_EQ(file->path.parent_path(), kelvo_rom::paths::resolve(tmp / "staging" / "one"));
    EXPECT_EQ(read_bytes(file->path), *content);
    EXPECT_EQ(file->bytes, content->size());
    EXPECT_EQ(file->sha256, rom_test::digest_of(*content));
  }
  EXPECT_EQ(rom_test::snapshot(source.path), before) << "the source is never changed";
}

// A card image, a bare NCCH and the folder of files extracted from them have one identity.
TEST(StageDirectory, SameContentsAsAnImageGiveTheSameIdentity) {
  kelvo_test::TempDir tmp;
  const auto card = rom_test::write_card(tmp / "game.3ds", rom_test::test_title());
  auto extracted = kelvo_rom::extract::extract_decrypted_rom(card.path, tmp / "dump", true, CancelToken());
  ASSERT_TRUE(extracted.has_value()) << extracted.error().message;
  auto staged = stage_directory(tmp / "dump", tmp / "staging", CancelToken());
  ASSERT_TRUE(staged.has_value()) << staged.error().message;
  // The two results lie in different folders, "staging" and "dump", so equal identities also show
  // that location plays no part.
  EXPECT_EQ(kelvo_rom::publish::input_identity(*staged), kelvo_rom::publish::input_identity(*extracted));
  EXPECT_EQ(staged->program_id, extracted->program_id);
}

TEST(StageDirectory, RefusedFoldersChangeNothing) {
  // One row of the table. For each row the loop builds a good source, lets prepare spoil it, asks
  // staging for the destination and then compares the error with kind and message. The functions
  // take the paths as arguments because every row runs in its own temporary folder.
  struct Case {
    const char* name;
    std::function<bool(const fs::path& source, const fs::path& tmp)> prepare;  // false: cannot set up here
    std::function<fs::path(const fs::path& source, const fs::path& tmp)> staging;
    ErrorKind kind;
    std::function<std::string(const fs::path& source, const fs::path& tmp)> message;
  };
  auto text = [](std::string m) { return [m](const fs::path&, const fs::path&) { return m; }; };
  auto outside = [](const fs::path&, const fs::path& tmp) { return tmp / "staging"; };
  auto nothing = [](const fs::path&, const fs::path&) { return true; };
  // fs::remove returns whether there was something to delete, and that becomes prepare's answer: a
  // misspelt name would make the row print as skipped, not pass.
  auto remove = [](const char* name) {
    return [name](const fs::path& s, const fs::path&) { return fs::remove(s / name); };
  };
  // Growing a file this way fills the new part with zeros, so the row above 512 MiB needs no
  // buffer of that size. The name is captured as a bare pointer, which holds because the callers
  // pass string literals.
  auto resize = [](const char* name, std::uintmax_t size) {
    return [name, size](const fs::path& s, const fs::path&) {
      fs::resize_file(s / name, size);
      return true;
    };
  };
  const std::vector<Case> cases = {
      {"missing source", [](const fs::path& s, const fs::path&) { return kelvo_test::remove_all(s) > 0; },
       outside, ErrorKind::InvalidInput, text("Select a regular extracted-data directory")},
      {"source is a file",
       [](const fs::path& s, const fs::path&) {
         // The folder must go first, since the file takes over its path.
         kelvo_test::remove_all(s);
         write_bytes(s, Bytes{1});
         return true;
       },
       outside, ErrorKind::InvalidInput, text("Select a regular extracted-data directory")},
      {"source is a link to a good folder",
       [](const fs::path& s, const fs::path& tmp) {
         // The good folder is moved, not deleted, so the link leads to a complete set of inputs
         // and being a link is the only reason left to refuse it.
         fs::rename(s, tmp / "real");
         return rom_test::make_link(tmp / "real", s);
       },
       outside, ErrorKind::InvalidInput, text("Select a regular extracted-data directory")},
      {"all three missing: code is named first",
       [](const fs::path& s, const fs::path&) {
         // With every input gone, the expected message shows which one is looked for first.
         for (const char* n : {"code.bin", "exheader.bin", "romfs.bin"}) fs::remove(s / n);
         return true;
       },
       outside, ErrorKind::InvalidInput, text("Extracted data requires a local code.bin file")},
      {"exheader missing", remove("exheader.bin"), outside, ErrorKind::InvalidInput,
       text("Extracted data requires a local exheader.bin file")},
      {"code.bin is a folder",
       [](const fs::path& s, const fs::path&) {
         // The name exists but belongs to a folder, so a plain existence check would not be enough
         // to refuse this row.
         fs::remove(s / "code.bin");
         return fs::create_directory(s / "code.bin");
       },
       outside, ErrorKind::InvalidInput, text("Extracted data requires a local code.bin file")},
      {"romfs.bin is a link to a file beside it",
       [](const fs::path& s, const fs::path&) {
         // The target is the valid image under another name in the same folder, so neither its
         // contents nor its location explains the refusal.
         fs::rename(s / "romfs.bin", s / "real-romfs.bin");
         return rom_test::make_link(s / "real-romfs.bin", s / "romfs.bin");
       },
       outside, ErrorKind::InvalidInput, text("Extracted data requires a local romfs.bin file")},
      {"exheader of 1024 bytes, checked before an empty code.bin",
       [](const fs::path& s, const fs::path&) {
         // Two faults at once pin the order of the checks: the ExHeader's length is expected in
         // the message although code.bin is empty too. With only one fault the order would not
         // show.
         fs::resize_file(s / "exheader.bin", 1024);
         fs::resize_file(s / "code.bin", 0);
         return true;
       },
       outside, ErrorKind::InvalidInput, text("Extracted ExHeader must contain exactly 2048 bytes")},
      {"empty code.bin", resize("code.bin", 0), outside, ErrorKind::InvalidInput,
       text("Extracted code.bin has an invalid size")},
      {"code.bin one byte above 512 MiB", resize("code.bin", 0x20000001), outside, ErrorKind::InvalidInput,
       text("Extracted code.bin has an invalid size")},
      {"romfs.bin of three bytes", resize("romfs.bin", 3), outside, ErrorKind::EncryptedInput,
       text("Extracted romfs.bin must be a decrypted IVFC image")},
      {"romfs.bin scrambled",
       [](const fs::path& s, const fs::path&) {
         // Unlike the three-byte row, this file is long enough to hold the four magic bytes but
         // starts with 0x3C instead of "IVFC". Both count as EncryptedInput, while the other rows
         // expect InvalidInput.
         write_bytes(s / "romfs.bin", Bytes(0x2000, 0x3C));
         return true;
       },
       outside, ErrorKind::EncryptedInput, text("Extracted romfs.bin must be a decrypted IVFC image")},
      {"staging is the source", nothing, [](const fs::path& s, const fs::path&) { return s; },
       ErrorKind::InvalidInput, text("Staging must be outside the source directory")},
      {"staging inside the source", nothing, [](const fs::path& s, const fs::path&) { return s / "x" / "y"; },
       ErrorKind::InvalidInput, text("Staging must be outside the source directory")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row keeps one row's damage from reaching the next.
    kelvo_test::TempDir tmp;
    const fs::path source = tmp / "dump";
    make_source(source);
    if (!c.prepare(source, tmp.path())) {
      std::cout << "skipped (cannot be set up here): " << c.name << "\n";
      // Only this row is given up, for instance where the user may not create links; the remaining
      // rows still run.
      continue;
    }
    // Taken after prepare, so the damage belongs to the expected state. It covers the whole
    // temporary folder, so a file left anywhere in it would show, not just one in the source.
    const auto before = rom_test::snapshot(tmp.path());
    const fs::path staging = c.staging(source, tmp.path());
    auto r = stage_directory(source, staging, CancelToken());
    // An unexpected success ends the whole test here, because the lines below read an error that
    // would not exist.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message(source, tmp.path()));
    EXPECT_EQ(rom_test::snapshot(tmp.path()), before);
    // A snapshot lists files and links but no plain folders, so an empty staging folder left
    // behind would be missed by the comparison above.
    EXPECT_FALSE(rom_test::exists_no_follow(tmp / "staging"));
  }
}

TEST(StageDirectory, CodeOfExactly512MiBIsAccepted) {
  kelvo_test::TempDir tmp;
  make_source(tmp / "dump");
  // 0x20000000 is 512 * 1,048,576 = 536,870,912 bytes. The refused row uses 0x20000001, so the two
  // tests together fix the limit as inclusive.
  fs::resize_file(tmp / "dump" / "code.bin", 0x20000000);
  auto r = stage_directory(tmp / "dump", tmp / "staging", CancelToken());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->code.bytes, 0x20000000u);
}

TEST(StageDirectory, AnExistingStagingFolderIsNotTouched) {
  kelvo_test::TempDir tmp;
  make_source(tmp / "dump");
  fs::create_directories(tmp / "staging");
  // A file of someone else's in the folder shows that a refusal neither empties nor removes what
  // was already there.
  write_bytes(tmp / "staging" / "mine.txt", Bytes{'m'});
  auto r = stage_directory(tmp / "dump", tmp / "staging", CancelToken());
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix test. The text after
  // the colon is left open and printed if the test fails.
  EXPECT_EQ(r.error().message.rfind("Cannot create " + utf8(kelvo_rom::paths::resolve(tmp / "staging")) + ": ", 0), 0u)
      << r.error().message;
  EXPECT_EQ(read_bytes(tmp / "staging" / "mine.txt"), Bytes{'m'});
}

TEST(StageDirectory, CancellingTheRomfsCopyRemovesTheStagingFolder) {
  kelvo_test::TempDir tmp;
  // The large RomFS is 5 MiB, more than one 4 MiB copy chunk, so the copy still has work left when
  // the cancel arrives.
  make_source(tmp / "dump", true);
  const auto before = rom_test::snapshot(tmp / "dump");
  CancelToken cancel;
  // The progress callback pulls the cancel itself, as soon as a message names romfs.bin. That
  // places it at the same step on every run, without threads or timing.
  auto r = stage_directory(tmp / "dump", tmp / "staging", cancel, [&](std::string_view, std::string_view message) {
    if (message.find("romfs.bin") != std::string_view::npos) cancel.cancel();
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  // The folder was created by this run, so it must go together with whatever had been copied into
  // it.
  EXPECT_FALSE(rom_test::exists_no_follow(tmp / "staging"));
  EXPECT_EQ(rom_test::snapshot(tmp / "dump"), before);
}

TEST(StageDirectory, TildeFindsTheSourceUnderUserProfile) {
  kelvo_test::TempDir tmp;
  make_source(tmp / "home" / "dump");
  kelvo_test::ScopedEnv profile;
  // With the profile set to tmp/home, "~/dump" stands for tmp/home/dump, where the source was just
  // written.
  profile.set("USERPROFILE", utf8(tmp / "home"));
  auto r = stage_directory(fs::path("~") / "dump", tmp / "staging", CancelToken());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->program_id, rom_test::test_title().program_id);
}

TEST(StageHelpers, SizeMagicAndLinks) {
  kelvo_test::TempDir tmp;
  // Five bytes, one more than the magic, show that only the start of the file is compared.
  write_bytes(tmp / "ivfc", Bytes{'I', 'V', 'F', 'C', 0});
  // A file shorter than the magic is a plain "no", whereas a missing file is an error.
  write_bytes(tmp / "short", Bytes{'I', 'V', 'F'});
  EXPECT_EQ(kelvo_rom::stage::starts_with_ivfc(tmp / "ivfc").value(), true);
  EXPECT_EQ(kelvo_rom::stage::starts_with_ivfc(tmp / "short").value(), false);
  auto missing = kelvo_rom::stage::starts_with_ivfc(tmp / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message.rfind("Cannot read " + utf8(tmp / "none") + ": ", 0), 0u);
  EXPECT_EQ(kelvo_rom::stage::file_size(tmp / "ivfc").value(), 5u);
  EXPECT_FALSE(kelvo_rom::stage::file_size(tmp / "none").has_value());
  EXPECT_FALSE(kelvo_rom::stage::is_symlink(tmp / "ivfc"));
  // A path that does not exist is simply not a link; there is no error to handle here.
  EXPECT_FALSE(kelvo_rom::stage::is_symlink(tmp / "none"));
  if (rom_test::make_link(tmp / "ivfc", tmp / "link")) {
    EXPECT_TRUE(kelvo_rom::stage::is_symlink(tmp / "link"));
  }
}

}  // namespace
