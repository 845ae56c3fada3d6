/*
 * Tests the way from a recipe's description of an original mod archive to a verified copy on disk.
 * archive_contract reads name, size and digest from recipes; stored_archive looks for a file that
 * matches such a contract; import_archive and keep_archive put one into the downloads folder under
 * the contract's name. The parsing tests work on JSON text alone, while the StoredArchives fixture
 * runs the rest in a temporary folder. The storing tests share one rule: the downloads folder ends
 * up with the whole verified archive or without it, and with no part file left behind.
 */
#include "kelvo_mods/archive.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <thread>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_mods/catalog.hpp"
#include "kelvo_mods/download.hpp"
#include "fake_downloader.hpp"
#include "mods_test_support.hpp"
#include "support/json_print.hpp"
#include "support/links.hpp"
#include "support/plain_failure.hpp"
#include "support/remove_all.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_base::ErrorKind;
using kelvo_mods::archive::archive_contract;
using kelvo_mods::archive::ArchiveContract;
using kelvo_mods::catalog::RomFsMod;
using kelvo_mods_test::contract_for;
using kelvo_mods_test::names_in;
using kelvo_test::fails_plainly;
using kelvo_test::json;
using kelvo_test::read_file;
using kelvo_test::TempDir;
using kelvo_mods_test::put_file;

const std::string kTitle = "Vanilla+ - Link Remodel And HD Item Models";
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Splices the entry in as raw JSON, so a case can put a value of any type under the archive id.
// The result is one bare recipe, with no "recipes" array around it.
std::string recipe_with(const std::string& entry) {
  return R"({"id": "r", "optional_inputs": {"vanilla_plus_link_1_9_archive": )" + entry + "}}";
}

TEST(ArchiveContractParsing, ReadsEachFormOfTheEntry) {
  const auto mod = RomFsMod::vanilla_plus_link();
  struct Case {
    std::string entry;
    std::string name;
    std::uint64_t bytes;
    std::string sha256;
  };
  // Sizes may be numbers or text. 18446744073709551615 is the largest value 64 bits hold, so it
  // must not pass through a double or a signed integer on the way.
  const Case cases[] = {
      {R"({"name": "a.rar", "bytes": 123, "sha256": ")" + kDigest + R"("})", "a.rar", 123, kDigest},
      // A size as text, with spaces and a plus sign; a float without a fraction.
      {R"({"name": "a.rar", "bytes": "  +123 ", "sha256": "x"})", "a.rar", 123, "x"},
      {R"({"name": "a.rar", "bytes": 123.0, "sha256": "x"})", "a.rar", 123, "x"},
      {R"({"name": "a.rar", "bytes": "18446744073709551615", "sha256": "x"})", "a.rar", 18446744073709551615ull, "x"},
      // Digests are lowercased; other values become their compact text.
      {R"({"name": "a.rar", "bytes": 1, "sha256": "ABCDEF"})", "a.rar", 1, "abcdef"},
      {R"({"name": 5, "bytes": 1, "sha256": ["A", 1]})", "5", 1, "[\"a\",1]"},
      {R"({"name": "Mod Archive (v1.9).7z", "bytes": 0, "sha256": "x", "other": 1})", "Mod Archive (v1.9).7z", 0, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto got = archive_contract(json(recipe_with(c.entry)), mod);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // Two layers: the outer result tells whether the recipes could be read, the inner optional
    // whether they describe an archive for this mod at all.
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, (ArchiveContract{"vanilla_plus_link_1_9_archive", c.name, c.sha256, c.bytes}));
  }
}

TEST(ArchiveContractParsing, RefusesBrokenEntries) {
  const auto mod = RomFsMod::vanilla_plus_link();
  // An unusable size gives this one message, whether its type, sign, fraction or range is wrong.
  // 18446744073709551616 is one above the 64-bit maximum; 1.8e19 would still fit and has no
  // fraction, yet it is refused as a float, while 123.0 is accepted in the test above.
  const std::string no_size = "The " + kTitle + " archive size is not an integer";
  // The cases have no platform branch, so names with a backslash or a drive prefix are refused on
  // Linux as well as on Windows.
  const std::string bad_name = "The " + kTitle + " archive contract has an invalid name";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"bytes": 1, "sha256": "x"})", "The " + kTitle + " archive contract has no name"},
      {R"({"name": "a", "sha256": "x"})", "The " + kTitle + " archive contract has no bytes"},
      {R"({"name": "a", "bytes": 1})", "The " + kTitle + " archive contract has no sha256"},
      {R"({"name": "a", "bytes": -1, "sha256": "x"})", no_size},
      {R"({"name": "a", "bytes": 1.5, "sha256": "x"})", no_size},
      {R"({"name": "a", "bytes": 1.8e19, "sha256": "x"})", no_size},
      {R"({"name": "a", "bytes": true, "sha256": "x"})", no_size},
      {R"({"name": "a", "bytes": null, "sha256": "x"})", no_size},
      {R"({"name": "a", "bytes": "12a", "sha256": "x"})", no_size},
      {R"({"name": "a", "bytes": "", "sha256": "x"})", no_size},
      {R"({"name": "a", "bytes": "+", "sha256": "x"})", no_size},
      {R"({"name": "a", "bytes": "-1", "sha256": "x"})", no_size},
      {R"({"name": "a", "bytes": "18446744073709551616", "sha256": "x"})", no_size},
      {R"({"name": "a", "bytes": [1], "sha256": "x"})", no_size},
      // The name is joined to the downloads folder and the package root: one plain component.
      {R"({"name": "../a.rar", "bytes": 1, "sha256": "x"})", bad_name},
      {R"({"name": "mods/a.rar", "bytes": 1, "sha256": "x"})", bad_name},
      {R"({"name": "..\\a.rar", "bytes": 1, "sha256": "x"})", bad_name},
      {R"({"name": "/etc/passwd", "bytes": 1, "sha256": "x"})", bad_name},
      {R"({"name": "C:a.rar", "bytes": 1, "sha256": "x"})", bad_name},
      {R"({"name": "..", "bytes": 1, "sha256": "x"})", bad_name},
      {R"({"name": ".", "bytes": 1, "sha256": "x"})", bad_name},
      {R"({"name": "", "bytes": 1, "sha256": "x"})", bad_name},
      {R"({"name": "a\u0000b", "bytes": 1, "sha256": "x"})", bad_name},
  };
  for (const auto& [entry, message] : cases) {
    SCOPED_TRACE(entry);
    EXPECT_TRUE(fails_plainly(archive_contract(json(recipe_with(entry)), mod), ErrorKind::InvalidInput, message));
  }
}

TEST(ArchiveContractParsing, VisitsEveryRecipeAndRequiresAgreement) {
  const auto mod = RomFsMod::vanilla_plus_link();
  const std::string a = recipe_with(R"({"name": "a.rar", "bytes": 5, "sha256": "ABC"})");
  // The same archive as in a, written differently: the size as text, the digest in lower case.
  // Agreement is judged after both are normalised, so these two do not clash, while b differs from
  // them in the name alone and does.
  const std::string a_lower = recipe_with(R"({"name": "a.rar", "bytes": "5", "sha256": "abc"})");
  const std::string b = recipe_with(R"({"name": "b.rar", "bytes": 5, "sha256": "abc"})");
  // Belongs to another mod and lacks size and digest. It must be passed over unread, since an
  // entry with missing members is refused when it is read.
  const std::string other = R"({"id": "x", "optional_inputs": {"vanilla_ui_hud_3_2_archive": {"name": "u"}}})";
  const std::string disagree = "Recipes disagree about the " + kTitle + " archive";
  const ArchiveContract found{"vanilla_plus_link_1_9_archive", "a.rar", "abc", 5};
  struct Case {
    std::string document;
    std::optional<ArchiveContract> contract;  // none: expect no contract
    std::string error;                        // non-empty: expect this error
  };
  // In the lookup case the key's position is found in an identical string, and its 29 characters
  // are overwritten with a shorter key. The last document has no recipe object; like the 7 and the
  // "optional_inputs" that is an array, it counts as nothing found rather than as an error.
  const Case cases[] = {
      {"{\"recipes\": [" + a + ", " + a_lower + "]}", found, ""},
      {"{\"recipes\": [" + a + ", " + other + ", 7, {\"optional_inputs\": []}]}", found, ""},
      {"{\"recipes\": [" + a + ", " + b + "]}", std::nullopt, disagree},
      {"{\"recipes\": [" + other + "]}", std::nullopt, ""},
      // An empty "recipes" array holds no recipe, even beside "optional_inputs" of its own.
      {R"({"recipes": [], "optional_inputs": {"vanilla_plus_link_1_9_archive": {"name": "a", "bytes": 1, "sha256": "x"}}})",
       std::nullopt, ""},
      // Without a "recipes" array the value is one recipe.
      {R"({"recipes": 5, "optional_inputs": {"vanilla_plus_link_1_9_archive": {"name": "a.rar", "bytes": 5, "sha256": "abc"}}})",
       found, ""},
      // Looked up by archive id, never by entry id.
      {recipe_with(R"(1)").replace(recipe_with("1").find("vanilla_plus_link_1_9_archive"), 29, "vanilla_plus_link"),
       std::nullopt, ""},
      {"[1, 2]", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    auto got = archive_contract(json(c.document), mod);
    if (!c.error.empty()) {
      EXPECT_TRUE(fails_plainly(got, ErrorKind::InvalidInput, c.error));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.contract);
  }
}

// Gives each test a new temporary folder and a contract that matches the bytes exactly. The
// package and data paths are only names at first: a test makes the folders it needs, so absent
// folders are part of what is tested.
class StoredArchives : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path package = dir / "package";
  fs::path data = dir / "data";
  RomFsMod mod = RomFsMod::vanilla_plus_link();
  std::string bytes = "original archive bytes";
  // Declared last because members are initialised in order of declaration and this one reads mod
  // and bytes.
  ArchiveContract contract = contract_for(mod, "mod.rar", bytes);
};

// The valid copies are added lowest priority first, so the one in mods has to win over a good one
// already in downloads. The first call also covers folders that do not exist yet.
TEST_F(StoredArchives, FindsTheFirstVerifiedCandidateInPackageThenModsThenDownloads) {
  EXPECT_EQ(kelvo_mods::archive::stored_archive(package, data, contract), std::nullopt);
  put_file(data / "downloads" / "mod.rar", bytes);
  EXPECT_EQ(kelvo_mods::archive::stored_archive(package, data, contract), data / "downloads" / "mod.rar");
  put_file(package / "mods" / "mod.rar", bytes);
  EXPECT_EQ(kelvo_mods::archive::stored_archive(package, data, contract), package / "mods" / "mod.rar");
  // A folder of that name, or a file of another size, is passed over.
  fs::create_directories(package / "mod.rar");
  // The package's own root comes first in the search, but the entry there is a folder, so the
  // search goes on to mods.
  EXPECT_EQ(kelvo_mods::archive::stored_archive(package, data, contract), package / "mods" / "mod.rar");
}

TEST_F(StoredArchives, PassesOverACopyOfTheRightSizeButOtherContent) {
  std::string corrupt = bytes;
  // Flips one bit, turning "original" into "orifinal": the size stays 22 bytes, so only the digest
  // can tell the copies apart.
  corrupt[3] ^= 1;
  put_file(package / "mods" / "mod.rar", corrupt);
  put_file(data / "downloads" / "mod.rar", bytes);
  EXPECT_EQ(kelvo_mods::archive::stored_archive(package, data, contract), data / "downloads" / "mod.rar");
  put_file(data / "downloads" / "mod.rar", corrupt);
  EXPECT_EQ(kelvo_mods::archive::stored_archive(package, data, contract), std::nullopt);

  // The damaged stored copy is replaced by the next verified import.
  put_file(dir / "chosen.rar", bytes);
  kelvo_base::CancelToken cancel;
  auto stored = kelvo_mods::archive::import_archive(dir / "chosen.rar", data, mod, contract, cancel);
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  EXPECT_EQ(read_file(data / "downloads" / "mod.rar"), bytes);
  // The damaged copy in the package's mods folder is still there; the search passes it and reaches
  // the one just imported.
  EXPECT_EQ(kelvo_mods::archive::stored_archive(package, data, contract), data / "downloads" / "mod.rar");
}

TEST_F(StoredArchives, ImportCopiesAVerifiedArchiveAndKeepsTheChosenFile) {
  put_file(dir / "chosen.rar", bytes);
  kelvo_base::CancelToken cancel;
  auto stored = kelvo_mods::archive::import_archive(dir / "chosen.rar", data, mod, contract, cancel);
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  EXPECT_EQ(*stored, data / "downloads" / "mod.rar");
  EXPECT_EQ(read_file(*stored), bytes);
  // Copied, not moved: the user's file has to survive the import.
  EXPECT_EQ(read_file(dir / "chosen.rar"), bytes);
  EXPECT_EQ(names_in(data / "downloads"), std::vector<std::string>{"mod.rar"});

  // Importing the stored archive itself returns it at once.
  auto again = kelvo_mods::archive::import_archive(*stored, data, mod, contract, cancel);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  // Source and target are the same file here; copying it over itself could destroy the only stored
  // copy.
  EXPECT_EQ(*again, *stored);
  EXPECT_EQ(names_in(data / "downloads"), std::vector<std::string>{"mod.rar"});
}

TEST_F(StoredArchives, ImportRefusesWhatIsNotTheArchive) {
  kelvo_base::CancelToken cancel;
  // The message names the contract's file in brackets and the chosen file at the end. The first
  // file is one byte short and the second has its last byte changed at full size, so size and
  // digest are each tested.
  const std::string not_original =
      "This is not the original " + kTitle + " 1.9 archive (mod.rar): ";
  put_file(dir / "short.rar", bytes.substr(1));
  std::string other = bytes;
  other.back() ^= 1;
  put_file(dir / "other.rar", other);
  fs::create_directories(dir / "folder.rar");

  EXPECT_TRUE(fails_plainly(kelvo_mods::archive::import_archive(dir / "short.rar", data, mod, contract, cancel),
                            ErrorKind::ArtifactIntegrity, not_original + "short.rar"));
  EXPECT_TRUE(fails_plainly(kelvo_mods::archive::import_archive(dir / "other.rar", data, mod, contract, cancel),
                            ErrorKind::ArtifactIntegrity, not_original + "other.rar"));
  auto folder = kelvo_mods::archive::import_archive(dir / "folder.rar", data, mod, contract, cancel);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(folder.error().message.rfind("Not a file: ", 0), 0u) << folder.error().message;
  auto missing = kelvo_mods::archive::import_archive(dir / "missing.rar", data, mod, contract, cancel);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message.rfind("Not a file: ", 0), 0u) << missing.error().message;
  EXPECT_TRUE(names_in(data / "downloads").empty());
}

// The caller's write check is asked before the downloads folder is touched and again before
// the checked copy is stored: its refusal is the import's answer, and the downloads folder is
// as it was (not even made, at the first ask). A stored archive of another import stays.
TEST_F(StoredArchives, ARefusedWriteCheckStoresNothing) {
  put_file(dir / "chosen.rar", bytes);
  kelvo_base::CancelToken cancel;
  for (const int refused_at : {1, 2}) {
    SCOPED_TRACE(refused_at);
    kelvo_test::remove_all(data);
    if (refused_at == 2) put_file(data / "downloads" / "other.rar", "another archive");
    int asked = 0;
    const kelvo_mods::archive::WriteCheck may_write = [&]() -> kelvo_base::Status {
      // With refused_at 2 the first call makes asked 1, which is below 2 and passes; the second
      // makes it 2 and is refused. With refused_at 1 the first call is refused already.
      if (++asked < refused_at) return {};
      return kelvo_base::fail(kelvo_base::KelvoError::make(ErrorKind::RecoveryRequired, "not now"));
    };
    auto stored = kelvo_mods::archive::import_archive(dir / "chosen.rar", data, mod, contract, cancel, may_write);
    EXPECT_TRUE(fails_plainly(stored, ErrorKind::RecoveryRequired, "not now"));
    // The count shows that the refusal ended the import: it did not ask again.
    EXPECT_EQ(asked, refused_at);
    if (refused_at == 1) {
      EXPECT_FALSE(fs::exists(data / "downloads"));
    } else {
      EXPECT_EQ(names_in(data / "downloads"), std::vector<std::string>{"other.rar"});
    }
  }
  EXPECT_EQ(read_file(dir / "chosen.rar"), bytes);
}

TEST_F(StoredArchives, CancelledImportLeavesNoPartFileAndNoArchive) {
  // Eight chunks of copying; the token is set as soon as the ".part" file appears, that is
  // once the check has passed and the copy has begun.
  std::string big(32u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
  put_file(dir / "big.rar", big);
  const auto big_contract = contract_for(mod, "big.rar", big);
  bool cancelled_during_copy = false;
  // The watcher races with the copy, and a fast copy can finish before the token is set. Up to
  // five attempts are made to catch it in time; if none does, the test fails at the end.
  for (int attempt = 0; attempt < 5 && !cancelled_during_copy; ++attempt) {
    kelvo_base::CancelToken cancel;
    std::atomic<bool> done{false};
    // Polls about every 200 microseconds until done is set. It can look before the downloads
    // folder exists, so names_in has to cope with a missing one. No assertion stands between here
    // and the join: leaving the scope with the thread still joinable would end the process.
    std::thread watcher([&] {
      while (!done.load()) {
        for (const auto& name : names_in(data / "downloads")) {
          if (name.ends_with(".part")) cancel.cancel();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    auto stored = kelvo_mods::archive::import_archive(dir / "big.rar", data, mod, big_contract, cancel);
    // Has to come before the join, or the watcher would loop for ever and the join never return.
    done.store(true);
    watcher.join();
    if (stored.has_value()) {
      fs::remove(*stored);  // the copy won the race; try again
      continue;
    }
    EXPECT_EQ(stored.error().kind, ErrorKind::Cancelled);
    EXPECT_TRUE(names_in(data / "downloads").empty());
    cancelled_during_copy = true;
  }
  EXPECT_TRUE(cancelled_during_copy);
  EXPECT_EQ(read_file(dir / "big.rar").size(), big.size());
}

TEST_F(StoredArchives, KeepReplacesTheStoredArchiveAndDropsThePartFile) {
  put_file(data / "downloads" / "mod.rar", "old");
  auto temp = kelvo_mods::archive::part_file(data);
  ASSERT_TRUE(temp.has_value()) << temp.error().message;
  // The name is a dot, six characters and ".part", 12 in all. It is read here because the object
  // is moved away below.
  const auto part = temp->path().filename().string();
  EXPECT_EQ(part.size(), 1 + 6 + 5u);
  EXPECT_EQ(part.front(), '.');
  EXPECT_TRUE(part.ends_with(".part"));
  ASSERT_TRUE(temp->write_all(bytes).has_value());
  auto kept = kelvo_mods::archive::keep_archive(std::move(*temp), data, contract);
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_EQ(read_file(*kept), bytes);
  EXPECT_EQ(names_in(data / "downloads"), std::vector<std::string>{"mod.rar"});

  // A part file that is dropped without being kept leaves nothing.
  { auto dropped = kelvo_mods::archive::part_file(data); ASSERT_TRUE(dropped.has_value()); }
  EXPECT_EQ(names_in(data / "downloads"), std::vector<std::string>{"mod.rar"});
}

// The stored archive's name in the downloads folder is the tool's own: whatever stands there
// (a folder with what it holds, a link to a folder elsewhere, a dangling link, a link to
// itself) is replaced as itself by the next download or import of that archive, never entered
// or followed, and nothing outside changes.
TEST_F(StoredArchives, WhatStandsAtTheStoredArchivesNameIsReplacedByADownloadOrAnImport) {
  const fs::path outside = dir / "outside";
  put_file(outside / "kept.txt", "the user's own file");
  put_file(dir / "chosen.rar", bytes);
  const fs::path stored = data / "downloads" / "mod.rar";
  struct Kind {
    const char* name;
    // Puts the obstacle in place and returns empty text, or the reason why it could not be made.
    std::function<std::string()> plant;
  };
  const std::vector<Kind> kinds = {
      {"a folder holding a file", [&] {
         put_file(stored / "inside.bin", "put there");
         return std::string();
       }},
      {"a folder holding a link to a file outside", [&] {
         fs::create_directories(stored);
         return kelvo_test::make_symlink(outside / "kept.txt", stored / "inside");
       }},
      {"an empty folder", [&] { return fs::create_directories(stored) ? std::string() : "not made"; }},
      {"a link to a folder outside", [&] { return kelvo_test::make_symlink(outside, stored); }},
      {"a dangling link", [&] { return kelvo_test::make_symlink(outside / "missing", stored); }},
      {"a link to itself", [&] { return kelvo_test::make_symlink(stored, stored); }},
  };
  kelvo_base::CancelToken cancel;
  for (const bool download : {false, true}) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(std::string(download ? "download" : "import") + " over " + kind.name);
      // Each round starts without what the last one stored. The folder is then made again because
      // a link needs its parent to exist.
      kelvo_test::remove_all(data);
      fs::create_directories(data / "downloads");
      const std::string why = kind.plant();
      // Links cannot be made on every system or by every user, so such a case is reported and
      // passed over instead of failing.
      if (!why.empty()) {
        std::cout << "[  SKIPPED ] " << kind.name << ": " << why << "\n";
        continue;
      }
      kelvo_base::Result<fs::path> got = kelvo_base::fail(kelvo_base::KelvoError::internal("not run"));
      if (download) {
        kelvo_mods_test::FakeDownloader fake;
        fake.sources["https://a.example/mod.rar"] = kelvo_mods_test::serving(bytes);
        got = kelvo_mods::download::download_archive(data, mod, contract, std::vector<std::string>{"https://a.example/mod.rar"},
                                                     fake, {}, {}, cancel);
      } else {
        got = kelvo_mods::archive::import_archive(dir / "chosen.rar", data, mod, contract, cancel);
      }
      // Reports and goes on, so one failing obstacle does not hide the results of the others.
      if (!got) {
        ADD_FAILURE() << got.error().message;
        continue;
      }
      EXPECT_EQ(*got, stored);
      // symlink_status does not follow links: with status, a link to a regular file would pass as
      // a stored archive.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(stored)));
      EXPECT_EQ(read_file(stored), bytes);
      EXPECT_EQ(names_in(data / "downloads"), std::vector<std::string>{"mod.rar"});
      EXPECT_EQ(kelvo_mods::archive::stored_archive(package, data, contract, cancel), stored);
      // Had the replacement gone through a link, the archive would lie here, or kept.txt would be
      // gone or changed.
      EXPECT_EQ(names_in(outside), std::vector<std::string>{"kept.txt"});
      EXPECT_EQ(read_file(outside / "kept.txt"), "the user's own file");
    }
  }
}

// Spelled out as literals, so renaming an enumerator leaves the expected words fixed and changing
// a word fails here.
TEST(StoredStateCodes, AreTheWireWords) {
  using kelvo_mods::archive::StoredState;
  EXPECT_EQ(kelvo_mods::archive::stored_state_code(StoredState::Ready), "ready");
  EXPECT_EQ(kelvo_mods::archive::stored_state_code(StoredState::Archive), "archive");
  EXPECT_EQ(kelvo_mods::archive::stored_state_code(StoredState::Missing), "missing");
}

}  // namespace
