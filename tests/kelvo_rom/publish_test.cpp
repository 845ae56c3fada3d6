/*
 * Checks the step that moves freshly extracted title files into a folder named after their
 * content. The publishing tests extract a small title to a staging folder, publish it under a root
 * and look at both places afterwards, often through snapshots. The first publication moves the
 * staging folder; a later one with the same digests checks the copy already there, returns its
 * paths and deletes the staging. A copy that differs, a cancellation or a name taken in between
 * must leave the staged files in place.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_rom/extract.hpp"
#include "kelvo_rom/paths.hpp"
#include "kelvo_rom/publish.hpp"
#include "rom_test_util.hpp"
#include "support/remove_all.hpp"
#include "support/rename_seam.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_rom::ExtractedTitleInputs;
using kelvo_rom::publish::input_identity;
using kelvo_rom::publish::publish_extracted_inputs;
using rom_test::Bytes;
using rom_test::read_bytes;
using rom_test::write_bytes;

std::string utf8(const fs::path& p) { return kelvo_base::os::path_to_utf8(p); }

// Staged inputs in `folder`, made by extracting the small test title.
ExtractedTitleInputs staged(const fs::path& tmp, const std::string& folder) {
  // The card is written once per temporary folder and later calls extract the same file, so
  // staging-1 and staging-2 hold equal contents and share one identity.
  if (!fs::exists(tmp / "game.3ds")) rom_test::write_card(tmp / "game.3ds", rom_test::test_title());
  auto r = kelvo_rom::extract::extract_decrypted_rom(tmp / "game.3ds", tmp / folder, true, CancelToken());
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return *r;
}

TEST(PublishIdentity, IsTheDigestOfTheDomainNamesAndDigests) {
  ExtractedTitleInputs in;
  // The three digests get separate value ranges, 0x00 to 0x1F, 0x40 to 0x5F and 0xA0 to 0xBF, so
  // mixing up two of them changes the hashed text.
  for (std::size_t i = 0; i < 32; ++i) {
    in.code.sha256[i] = static_cast<std::uint8_t>(i);
    in.exheader.sha256[i] = static_cast<std::uint8_t>(0x40 + i);
    in.romfs.sha256[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  // The length 35 is given so that the NUL after the 34 characters is kept; without it the string
  // would stop before the NUL.
  std::string text("ostrelin-extracted-title-inputs-v1\0", 35);
  const std::pair<const char*, const kelvo_base::hashing::Digest*> parts[] = {
      {"code", &in.code.sha256}, {"exheader", &in.exheader.sha256}, {"romfs", &in.romfs.sha256}};
  for (auto [name, digest] : parts) {
    text += name;
    text.push_back('\0');
    text.append(reinterpret_cast<const char*>(digest->data()), digest->size());
  }
  // 35 for the domain, then name, NUL and 32 digest bytes each: 37 for code, 41 for exheader and
  // 38 for romfs make 151.
  ASSERT_EQ(text.size(), 151u);
  const std::string identity = input_identity(in);
  EXPECT_EQ(identity, kelvo_base::hashing::sha256_hex(text));
  // Nothing but the three digests enters it.
  ExtractedTitleInputs other = in;
  other.program_id = 42;
  other.partition_index = 3;
  other.container = kelvo_rom::ContainerKind::ExtractedFolder;
  other.code.bytes = 99;
  other.code.path = "elsewhere/code.bin";
  EXPECT_EQ(input_identity(other), identity);
  // Flips one bit in the last byte of the last digest, which a hash over shortened input would
  // miss.
  other.romfs.sha256[31] ^= 1;
  EXPECT_NE(input_identity(other), identity);
}

TEST(Publish, FirstPublicationRenamesAndASecondOneReusesTheCopy) {
  kelvo_test::TempDir tmp;
  const ExtractedTitleInputs first = staged(tmp.path(), "staging-1");
  const std::string identity = input_identity(first);
  auto a = publish_extracted_inputs(first, tmp / "sources", CancelToken());
  ASSERT_TRUE(a.has_value()) << a.error().message;
  // Returned paths are resolved ones, so the expected folder has to go through resolve too.
  const fs::path target = kelvo_rom::paths::resolve(tmp / "sources" / identity);
  EXPECT_FALSE(rom_test::exists_no_follow(tmp / "staging-1"));
  EXPECT_EQ(a->code.path, target / "code.bin");
  EXPECT_EQ(a->exheader.path, target / "exheader.bin");
  EXPECT_EQ(a->romfs.path, target / "romfs.bin");
  EXPECT_EQ(a->code.sha256, first.code.sha256);
  EXPECT_EQ(a->romfs.bytes, first.romfs.bytes);
  EXPECT_EQ(a->program_id, first.program_id);
  const auto published = rom_test::snapshot(target);
  ASSERT_EQ(published.size(), 3u);

  const ExtractedTitleInputs second = staged(tmp.path(), "staging-2");
  std::vector<std::string> said;
  auto b = publish_extracted_inputs(second, tmp / "sources", CancelToken(),
                                    [&](std::string_view, std::string_view m) { said.emplace_back(m); });
  ASSERT_TRUE(b.has_value()) << b.error().message;
  EXPECT_FALSE(rom_test::exists_no_follow(tmp / "staging-2")) << "the staging copy is deleted";
  EXPECT_EQ(b->code.path, a->code.path);
  EXPECT_EQ(b->romfs.path, a->romfs.path);
  EXPECT_EQ(rom_test::snapshot(target), published);
  EXPECT_FALSE(said.empty());
}

// An existing identity folder that is not exactly the staged files is refused, and neither
// folder is changed.
TEST(Publish, AnExistingCopyThatDiffersIsRefused) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path& target, const fs::path& tmp)> spoil;  // false: cannot set up here
    ErrorKind kind;
    // A function, because the target path is known only once the case has its own temporary
    // folder.
    std::function<std::string(const fs::path& target)> message;
  };
  auto mismatch = [](const char* name) {
    // Captures just the pointer, which stays valid because the callers pass string literals.
    return [name](const fs::path&) {
      return "existing private " + std::string(name) + " input does not match its content identity";
    };
  };
  const std::vector<Case> cases = {
      {"one changed RomFS byte",
       [](const fs::path& t, const fs::path&) {
         Bytes b = read_bytes(t / "romfs.bin");
         // The size stays the same, so only comparing the content can find this.
         b[b.size() / 2] ^= 0x01;
         write_bytes(t / "romfs.bin", b);
         return true;
       },
       ErrorKind::ArtifactIntegrity, mismatch("romfs")},
      {"code of another size",
       [](const fs::path& t, const fs::path&) {
         fs::resize_file(t / "code.bin", 5);
         return true;
       },
       ErrorKind::ArtifactIntegrity, mismatch("code")},
      {"code missing", [](const fs::path& t, const fs::path&) { return fs::remove(t / "code.bin"); },
       ErrorKind::ArtifactIntegrity, mismatch("code")},
      {"exheader is a folder",
       [](const fs::path& t, const fs::path&) {
         fs::remove(t / "exheader.bin");
         return fs::create_directory(t / "exheader.bin");
       },
       ErrorKind::ArtifactIntegrity, mismatch("exheader")},
      {"exheader is a link to a correct copy",
       [](const fs::path& t, const fs::path& tmp) {
         // The bytes reached through the link are right, so the refusal must come from looking at
         // the entry itself and not at what it points to.
         fs::rename(t / "exheader.bin", tmp / "exheader-copy.bin");
         return rom_test::make_link(tmp / "exheader-copy.bin", t / "exheader.bin");
       },
       ErrorKind::ArtifactIntegrity, mismatch("exheader")},
      {"target is a file",
       [](const fs::path& t, const fs::path&) {
         kelvo_test::remove_all(t);
         write_bytes(t, Bytes{1, 2, 3});
         return true;
       },
       ErrorKind::InvalidInput, [](const fs::path& t) { return "private title source path is invalid: " + utf8(t); }},
      {"target is a link to a correct copy",
       [](const fs::path& t, const fs::path& tmp) {
         fs::rename(t, tmp / "moved");
         return rom_test::make_link(tmp / "moved", t);
       },
       ErrorKind::InvalidInput, [](const fs::path& t) { return "private title source path is invalid: " + utf8(t); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_test::TempDir tmp;
    auto published = publish_extracted_inputs(staged(tmp.path(), "staging-1"), tmp / "sources", CancelToken());
    ASSERT_TRUE(published.has_value()) << published.error().message;
    const fs::path target = published->code.path.parent_path();
    // False means the system cannot produce this state, such as a link it will not create; the
    // case is then skipped, not failed.
    if (!c.spoil(target, tmp.path())) {
      std::cout << "skipped (cannot be set up here): " << c.name << "\n";
      continue;
    }
    // Extracted from the same card, so it has the identity of the spoiled folder and meets it as
    // its target.
    const ExtractedTitleInputs again = staged(tmp.path(), "staging-2");
    // Taken after the spoiling, so a difference later can come only from the publication under
    // test.
    const auto staging_before = rom_test::snapshot(tmp / "staging-2");
    const auto sources_before = rom_test::snapshot(tmp / "sources");
    auto r = publish_extracted_inputs(again, tmp / "sources", CancelToken());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message(target));
    EXPECT_EQ(rom_test::snapshot(tmp / "staging-2"), staging_before);
    EXPECT_EQ(rom_test::snapshot(tmp / "sources"), sources_before);
  }
}

TEST(Publish, InputsFromTwoFoldersAreRefusedBeforeAnythingIsTouched) {
  kelvo_test::TempDir tmp;
  ExtractedTitleInputs in = staged(tmp.path(), "staging-1");
  const ExtractedTitleInputs other = staged(tmp.path(), "staging-2");
  // The swapped file has the same content and digest, so only its folder can give it away.
  in.exheader = other.exheader;
  auto r = publish_extracted_inputs(in, tmp / "sources", CancelToken());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Internal);
  EXPECT_EQ(r.error().message, "extracted title inputs do not share one staging directory");
  EXPECT_TRUE(fs::exists(tmp / "staging-1" / "code.bin"));
  EXPECT_TRUE(fs::exists(tmp / "staging-2" / "exheader.bin"));
  // is_empty raises an error for a missing path, so the root has to exist by now and hold nothing.
  EXPECT_TRUE(fs::is_empty(tmp / "sources"));
}

TEST(Publish, CancellingTheCheckOfAnExistingCopyChangesNothing) {
  kelvo_test::TempDir tmp;
  ASSERT_TRUE(publish_extracted_inputs(staged(tmp.path(), "staging-1"), tmp / "sources", CancelToken()).has_value());
  const ExtractedTitleInputs again = staged(tmp.path(), "staging-2");
  CancelToken cancel;
  // Set before the call, with a published copy already there to be checked; the staged files must
  // survive the cancelled attempt.
  cancel.cancel();
  auto r = publish_extracted_inputs(again, tmp / "sources", cancel);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  EXPECT_TRUE(fs::exists(tmp / "staging-2" / "romfs.bin"));
}

TEST(Publish, TheRootIsCreatedAndMayStartWithATilde) {
  kelvo_test::TempDir tmp;
  const ExtractedTitleInputs in = staged(tmp.path(), "staging");
  fs::create_directory(tmp / "home");
  kelvo_test::ScopedEnv profile;
  // Points the tilde at a folder that exists, while data and sources below it do not and must be
  // created.
  profile.set("USERPROFILE", utf8(tmp / "home"));
  auto r = publish_extracted_inputs(in, fs::path("~") / "data" / "sources", CancelToken());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(fs::is_regular_file(tmp / "home" / "data" / "sources" / input_identity(in) / "romfs.bin"));
}

}  // namespace

#ifndef _WIN32
namespace {

// The first publication is one move that never replaces, also where the volume refuses the
// no-replace flag (exFAT and FAT through FUSE, NFS): a name taken after the check that found it
// free, by a file, a folder or a link, stays as it was, and so does the staged copy.
TEST(Publish, TheMoveNeverReplacesANameTakenAfterTheCheck) {
  using kelvo_test::Occupant;
  for (const kelvo_test::SeamVolume& volume : kelvo_test::kSeamVolumes) {
    for (Occupant occupant : kelvo_test::kOccupants) {
      SCOPED_TRACE(std::string(volume.name) + ", " + kelvo_test::occupant_name(occupant));
      kelvo_test::TempDir tmp;
      const ExtractedTitleInputs inputs = staged(tmp.path(), "staging");
      // Created first so that resolve yields the same canonical path that the publication will
      // move to, which the seam needs to recognise the move.
      fs::create_directories(tmp / "sources");
      const fs::path root = kelvo_rom::paths::resolve(tmp / "sources");
      const fs::path target = root / input_identity(inputs);
      const fs::path staging = inputs.code.path.parent_path();
      const auto before = rom_test::snapshot(staging);
      kelvo_test::RenameSeam seam(volume.flag, volume.links_refused,
                                  kelvo_test::RenameSeam::plant_before_move_to(target, occupant));
      const auto published = publish_extracted_inputs(inputs, tmp / "sources", CancelToken());
      // The control run: with nothing planted the move must succeed even where the no-replace flag
      // is refused, so the failures in the other runs come from the occupant.
      if (occupant == Occupant::None) {
        ASSERT_TRUE(published.has_value()) << published.error().message;
        EXPECT_EQ(rom_test::snapshot(target), before);
        EXPECT_FALSE(rom_test::exists_no_follow(staging));
        continue;
      }
      ASSERT_FALSE(published.has_value());
      // rfind with position 0 tests for a prefix; the system's error text after the colon may
      // differ between volumes and is not compared.
      EXPECT_EQ(published.error().message.rfind("Cannot move " + utf8(staging) + " to " + utf8(target) + ": ", 0), 0u)
          << published.error().message;
      EXPECT_EQ(rom_test::snapshot(staging), before);
      EXPECT_TRUE(kelvo_test::planted_unchanged(occupant, target));
    }
  }
}

}  // namespace
#endif
