#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "activation_fixture.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/install/transaction.hpp"
#include "kelvo_prepare/paths.hpp"
#include "support/kill_points.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace txn = kelvo_core::transaction;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorReason;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;
using kelvo_base::os::path_to_utf8;
using kelvo_core_test::ActivationTree;
using kelvo_core_test::Contents;
using kelvo_core_test::describe;

constexpr const char* kDamagedBackup = "Kelvo activation backup is damaged";
constexpr const char* kTargetsDiffer = "Pending activation targets differ; retry the original title installation";

class ActivationTransaction : public ::testing::Test {
 protected:
  kelvo_test::kill_points::ScratchDir dir;
  ActivationTree tree{dir / "inst"};

  void SetUp() override { tree.reset(); }

  std::vector<fs::path> roots() const { return {tree.root()}; }
  Result<bool> recover() const { return txn::recover_interrupted(tree.root(), roots()); }

  // An activation whose body only counts its runs.
  Result<int> activate_counting(int& runs) const {
    return txn::activation_transaction(tree.root(), tree.targets(), [&]() -> Result<int> { return ++runs; });
  }

  void expect_contents(const Contents& expected) const {
    EXPECT_EQ(describe(tree.contents()), describe(expected));
  }
  void expect_no_leftovers() const {
    EXPECT_FALSE(fs::exists(tree.journal()));
    for (std::size_t i = 0; i < txn::kActivationTargetCount; ++i) EXPECT_FALSE(fs::exists(tree.backup(i))) << i;
  }
};

std::string sha(const std::string& bytes) { return kelvo_base::hashing::sha256_hex(bytes); }

TEST_F(ActivationTransaction, CommitJournalsEveryTargetFirstAndCleansUp) {
  std::string journal_seen;
  auto result = txn::activation_transaction(tree.root(), tree.targets(), [&]() -> Result<std::string> {
    journal_seen = kelvo_test::read_file(tree.journal());
    // Every existing target has its backup before the body changes anything.
    for (std::size_t i : {0, 1, 3, 4, 5}) EXPECT_EQ(kelvo_test::read_file(tree.backup(i)), *ActivationTree::before()[i]);
    EXPECT_FALSE(fs::exists(tree.backup(2)));
    tree.put(ActivationTree::after());
    return std::string("done");
  });
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, "done");
  expect_contents(ActivationTree::after());
  expect_no_leftovers();

  // The file form, keys sorted ("entries" before "format", "sha256" before "target").
  std::string expected = "{\n  \"entries\": [\n";
  for (std::size_t i = 0; i < 6; ++i) {
    const auto before = ActivationTree::before()[i];
    expected += std::string("    {\n      \"sha256\": ") + (before ? "\"" + sha(*before) + "\"" : "null") + ",\n";
    const std::string target = path_to_utf8(*kelvo_prepare::paths::resolve(tree.targets()[i]));
    expected += "      \"target\": " + kelvo_base::legacy_json::dumps(kelvo_base::JsonValue(target), {}) +
                "\n    }" + (i < 5 ? ",\n" : "\n");
  }
  expected += "  ],\n  \"format\": \"ostrelin_activation_v1\"\n}\n";
  EXPECT_EQ(journal_seen, expected);
}

TEST_F(ActivationTransaction, FailingBodyGetsEveryTargetBackAndKeepsItsError) {
  auto result = txn::activation_transaction(tree.root(), tree.targets(), [&]() -> Status {
    for (const fs::path& t : tree.targets()) kelvo_test::write_file(t, "half-done");
    return kelvo_base::fail(KelvoError::make(ErrorKind::NativePreflight, "the body's own failure"));
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::NativePreflight);
  EXPECT_EQ(result.error().message, "the body's own failure");
  // Target 2 did not exist: the body's file is deleted again.
  expect_contents(ActivationTree::before());
  expect_no_leftovers();
}

TEST_F(ActivationTransaction, ThrowingBodyGetsTargetsBackAndTheExceptionGoesOn) {
  auto run = [&] {
    (void)txn::activation_transaction(tree.root(), tree.targets(), [&]() -> Status {
      tree.put(ActivationTree::after());
      throw std::runtime_error("fault inside the body");
    });
  };
  EXPECT_THROW(run(), std::runtime_error);
  expect_contents(ActivationTree::before());
  expect_no_leftovers();
  // The lock was released on the way out.
  EXPECT_TRUE(txn::installation_lock(tree.root()));
}

TEST_F(ActivationTransaction, DuplicateTargetsAreRefusedBeforeTheLock) {
  // Another holder of the lock would give Busy: the duplicates are found before it is taken.
  auto held = txn::installation_lock(tree.root());
  ASSERT_TRUE(held);
  const fs::path data = tree.root() / "data";
  const fs::path spellings[] = {data / "." / "config" / "Ostrelin.json", data / "config" / "" / "Ostrelin.json",
                                data / "titles" / ".." / "config" / "Ostrelin.json"};
  for (const fs::path& twin : spellings) {
    auto targets = tree.targets();
    targets[0] = twin;
    int runs = 0;
    auto result = txn::activation_transaction(tree.root(), targets, [&]() -> Status {
      ++runs;
      return {};
    });
    ASSERT_FALSE(result) << path_to_utf8(twin);
    EXPECT_EQ(result.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(result.error().message, "Duplicate activation target");
    EXPECT_EQ(runs, 0);
  }
  EXPECT_FALSE(fs::exists(tree.journal().parent_path()));
}

TEST_F(ActivationTransaction, ASecondHolderOfTheLockInThisProcessIsBusy) {
  auto held = txn::installation_lock(tree.root());
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_EQ(held->path(), tree.root() / "data" / ".kelvo-activation.lock");
  EXPECT_EQ(txn::installation_lock(tree.root()).error().kind, ErrorKind::Busy);
  int runs = 0;
  auto activated = activate_counting(runs);
  ASSERT_FALSE(activated);
  EXPECT_EQ(activated.error().kind, ErrorKind::Busy);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(recover().error().kind, ErrorKind::Busy);
  EXPECT_FALSE(fs::exists(tree.journal()));
}

TEST_F(ActivationTransaction, LeftoverJournalIsRestoredBeforeTheNextActivation) {
  tree.interrupt();
  expect_contents(ActivationTree::after());
  Contents seen;
  auto result = txn::activation_transaction(tree.root(), tree.targets(), [&]() -> Status {
    seen = tree.contents();
    return {};
  });
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(describe(seen), describe(ActivationTree::before()));
  expect_contents(ActivationTree::before());
  expect_no_leftovers();
}

// The admission is asked under the lock before anything is written, an interrupted
// activation's undoing included: its refusal leaves the targets, the journal and its backups
// as they were and is the answer. While the lock is held, nothing else is let in.
TEST_F(ActivationTransaction, ARefusedAdmissionChangesNothing) {
  tree.interrupt();
  const auto interrupted = kelvo_test::kill_points::tree(tree.root());
  bool locked_meanwhile = false;
  int runs = 0;
  auto result = txn::activation_transaction(
      tree.root(), tree.targets(),
      [&]() -> Status {
        locked_meanwhile = !txn::installation_lock(tree.root());
        return kelvo_base::fail(KelvoError::make(ErrorKind::RecoveryRequired, "not now"));
      },
      [&]() -> Status {
        ++runs;
        return {};
      });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "not now");
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(locked_meanwhile) << "the admission was asked without the installation lock";
  EXPECT_EQ(kelvo_test::kill_points::tree(tree.root()), interrupted);
  // The lock went with the refusal, and an admission that lets the activation in changes nothing
  // of its course: the interrupted activation is undone first, then the body runs.
  auto admitted = txn::activation_transaction(tree.root(), tree.targets(), [] { return Status(); },
                                              [&]() -> Status {
                                                ++runs;
                                                return {};
                                              });
  ASSERT_TRUE(admitted) << admitted.error().message;
  EXPECT_EQ(runs, 1);
  expect_contents(ActivationTree::before());
  expect_no_leftovers();
}

TEST_F(ActivationTransaction, LeftoverJournalOfOtherTargetsChangesNothing) {
  tree.interrupt();
  const std::string journal = kelvo_test::read_file(tree.journal());
  auto targets = tree.targets();
  targets[4] = dir / "other" / "Ostrelin.json";
  int runs = 0;
  auto result = txn::activation_transaction(tree.root(), targets, [&]() -> Status {
    ++runs;
    return {};
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::RecoveryRequired);
  EXPECT_EQ(result.error().message, kTargetsDiffer);
  EXPECT_TRUE(result.error().paths.empty());
  EXPECT_EQ(runs, 0);
  expect_contents(ActivationTree::after());
  EXPECT_EQ(kelvo_test::read_file(tree.journal()), journal);
}

// A damaged backup is refused, by the recovery and by the next activation's restore alike,
// before any target changes; the journal stays for a person to look at. A journal that cannot
// be read as one (cut, of another form, a digest neither text nor null, too few entries for an
// activation) says nothing that can be acted on and would refuse every activation for ever:
// it moves aside with its backups, byte for byte, into a folder of its own beside them, no
// target changes on its word (a digest it garbled is never read as "did not exist", which
// would delete the user's file), and the activation goes on as if none was left.
TEST_F(ActivationTransaction, DamagedJournalsAreSetAsideAndDamagedBackupsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(const ActivationTree&)> damage;
    std::string activation_error;  // empty: the journal is set aside and the activation runs
    std::string recovery_error;    // "same": as the activation; empty: the recovery accepts it
  };
  auto edit_entry = [](const ActivationTree& t, std::size_t i, const std::string& sha256) {
    std::string text = kelvo_test::read_file(t.journal());
    auto doc = *kelvo_base::legacy_json::load_object(text);
    auto& entries = *doc.find("entries")->as_array();
    auto& entry = *entries[i].as_object();
    if (sha256 == "<missing>") {
      entry.erase("sha256");
    } else {
      entry.insert_or_assign("sha256", *kelvo_base::legacy_json::load_object("{\"v\": " + sha256 + "}")->find("v"));
    }
    kelvo_test::write_file(t.journal(), kelvo_base::legacy_json::pretty_file_bytes(kelvo_base::JsonValue(doc)));
  };
  const std::string kSetAside;
  const Case cases[] = {
      {"backup changed", [](const ActivationTree& t) { kelvo_test::write_file(t.backup(3), "tampered"); }, kDamagedBackup,
       "same"},
      {"backup missing", [](const ActivationTree& t) { fs::remove(t.backup(0)); },
       "Cannot read " + path_to_utf8(tree.backup(0)), "same"},
      // The recovery takes the journal's own targets, so only an activation counts them.
      {"five entries",
       [](const ActivationTree& t) {
         auto doc = *kelvo_base::legacy_json::load_object(kelvo_test::read_file(t.journal()));
         doc.find("entries")->as_array()->pop_back();
         kelvo_test::write_file(t.journal(), kelvo_base::legacy_json::pretty_file_bytes(kelvo_base::JsonValue(doc)));
       },
       kSetAside, ""},
      {"other format",
       [](const ActivationTree& t) {
         std::string text = kelvo_test::read_file(t.journal());
         text.replace(text.find("ostrelin_activation_v1"), 22, "ostrelin_activation_v2");
         kelvo_test::write_file(t.journal(), text);
       },
       kSetAside, "same"},
      {"not JSON", [](const ActivationTree& t) { kelvo_test::write_file(t.journal(), "{\"entries\": ["); }, kSetAside,
       "same"},
      {"emptied", [](const ActivationTree& t) { kelvo_test::write_file(t.journal(), ""); }, kSetAside, "same"},
      {"digest a number", [&](const ActivationTree& t) { edit_entry(t, 1, "7"); }, kSetAside, "same"},
      {"digest an object", [&](const ActivationTree& t) { edit_entry(t, 4, "{\"sha256\": null}"); }, kSetAside, "same"},
      {"digest missing", [&](const ActivationTree& t) { edit_entry(t, 5, "<missing>"); }, kSetAside, "same"},
      {"digest false", [&](const ActivationTree& t) { edit_entry(t, 0, "false"); }, kSetAside, "same"},
  };
  tree.interrupt();
  const auto interrupted = kelvo_test::kill_points::tree(tree.root());
  const fs::path folder = tree.journal().parent_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool by_activation : {false, true}) {
      if (!by_activation && c.recovery_error.empty()) continue;
      tree.load(interrupted);
      c.damage(tree);
      const auto files_before = kelvo_test::kill_points::tree(tree.root());
      const std::string& expected = by_activation || c.recovery_error == "same" ? c.activation_error : c.recovery_error;
      int runs = 0;
      Result<bool> outcome = by_activation ? [&]() -> Result<bool> {
        auto result = activate_counting(runs);
        if (!result) return kelvo_base::fail(result.error());
        return true;
      }()
                                           : recover();
      if (!expected.empty()) {
        ASSERT_FALSE(outcome);
        EXPECT_EQ(runs, 0);
        EXPECT_EQ(outcome.error().message.substr(0, expected.size()), expected) << outcome.error().message;
        if (expected == kDamagedBackup) {
          EXPECT_EQ(outcome.error().kind, ErrorKind::RecoveryRequired);
          EXPECT_EQ(outcome.error().reason, ErrorReason::RollbackFailure);
        }
        // Nothing changed: not a target, not the journal, not a backup.
        EXPECT_EQ(kelvo_test::kill_points::tree(tree.root()), files_before);
        continue;
      }
      ASSERT_TRUE(outcome) << outcome.error().message;
      // The recovery found nothing it could act on; the activation ran once, from the targets
      // as they stood.
      if (by_activation) {
        EXPECT_EQ(runs, 1);
      } else {
        EXPECT_FALSE(*outcome);
      }
      EXPECT_FALSE(fs::exists(fs::symlink_status(tree.journal())));
      // The journal and every backup are kept, byte for byte, in one folder beside them.
      std::vector<fs::path> kept;
      for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("damaged-journal-")) kept.push_back(entry.path());
      ASSERT_EQ(kept.size(), 1u);
      const fs::path journal_folder = tree.journal().parent_path().lexically_relative(tree.root());
      std::size_t moved = 0;
      for (const auto& [name, bytes] : files_before) {
        const fs::path was(name);
        const std::string leaf = path_to_utf8(was.filename());
        if (was.parent_path() != journal_folder || (leaf != "journal.json" && !leaf.ends_with(".bak"))) continue;
        ++moved;
        EXPECT_EQ(kelvo_test::read_file(kept[0] / leaf), bytes) << name;
      }
      EXPECT_GE(moved, 2u);
    }
  }
}

TEST_F(ActivationTransaction, RecoveryWithoutJournalOrWithEmptyEntries) {
  EXPECT_EQ(recover(), false);
  // It took the lock all the same.
  EXPECT_TRUE(fs::exists(tree.root() / "data" / ".kelvo-activation.lock"));
  expect_contents(ActivationTree::before());

  fs::create_directories(tree.journal().parent_path());
  kelvo_test::write_file(tree.journal(), R"({"entries": [], "format": "ostrelin_activation_v1"})");
  EXPECT_EQ(recover(), true);
  EXPECT_FALSE(fs::exists(tree.journal()));
  expect_contents(ActivationTree::before());

  // Entries without a text target, or without "entries", are not a journal to act on: each is
  // set aside, kept as it was, and nothing is recovered on its word.
  for (const char* text : {R"({"entries": [{"sha256": null}], "format": "ostrelin_activation_v1"})",
                           R"({"format": "ostrelin_activation_v1"})", "[]"}) {
    kelvo_test::write_file(tree.journal(), text);
    auto result = recover();
    ASSERT_TRUE(result) << text << ": " << result.error().message;
    EXPECT_FALSE(*result) << text;
    EXPECT_FALSE(fs::exists(tree.journal())) << text;
    expect_contents(ActivationTree::before());
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(tree.journal().parent_path()))
      if (entry.path().filename().string().starts_with("damaged-journal-"))
        kept = kept || kelvo_test::read_file(entry.path() / "journal.json") == text;
    EXPECT_TRUE(kept) << text;
  }
}

TEST_F(ActivationTransaction, RecoveryRestoresOnlyTargetsInsideTheGivenRoots) {
  tree.interrupt();
  auto outside = txn::recover_interrupted(tree.root(), std::vector<fs::path>{tree.root() / "data"});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message, kTargetsDiffer);
  ASSERT_EQ(outside.error().paths.size(), 1u);
  EXPECT_EQ(outside.error().paths[0], *kelvo_prepare::paths::resolve(tree.targets()[0]));
  EXPECT_EQ(txn::recover_interrupted(tree.root(), {}).error().message, kTargetsDiffer);
  expect_contents(ActivationTree::after());

  // Any one root holding a target is enough; a root spelled with "." resolves to the same.
  auto recovered = txn::recover_interrupted(
      tree.root(), std::vector<fs::path>{dir / "elsewhere", tree.root() / "." / "data", tree.root()});
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_TRUE(*recovered);
  expect_contents(ActivationTree::before());
  expect_no_leftovers();
  EXPECT_EQ(recover(), false);
}

TEST_F(ActivationTransaction, ATargetThatIsAFolderEndsTheActivationBeforeTheJournal) {
  fs::remove(tree.targets()[4]);
  fs::create_directories(tree.targets()[4]);
  int runs = 0;
  auto result = activate_counting(runs);
  ASSERT_FALSE(result);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(result.error().message.substr(0, 12 + path_to_utf8(tree.targets()[4]).size()),
            "Cannot read " + path_to_utf8(tree.targets()[4]))
      << result.error().message;
  EXPECT_FALSE(fs::exists(tree.journal()));
  EXPECT_TRUE(fs::is_directory(tree.targets()[4]));
  // The backup copy went through no temporary that stayed behind.
  for (const auto& entry : fs::directory_iterator(tree.journal().parent_path()))
    EXPECT_EQ(path_to_utf8(entry.path().filename()).rfind(".activation-", 0), std::string::npos);
}

TEST(CopySynced, CopiesThroughATemporaryAndNamesWhatFailed) {
  kelvo_test::TempDir dir;
  kelvo_test::write_file(dir / "source", std::string(100000, 'x'));
  const fs::path destination = dir / "new" / "folder" / "copy";
  ASSERT_TRUE(txn::copy_synced(dir / "source", destination));
  EXPECT_EQ(kelvo_test::read_file(destination), std::string(100000, 'x'));
  EXPECT_EQ(*txn::file_digest(destination), kelvo_base::hashing::sha256_hex(std::string(100000, 'x')));

  auto missing = txn::copy_synced(dir / "absent", destination);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.rfind("Cannot read " + path_to_utf8(dir / "absent") + ": ", 0), 0u)
      << missing.error().message;
  EXPECT_EQ(kelvo_test::read_file(destination), std::string(100000, 'x'));
  EXPECT_EQ(std::distance(fs::directory_iterator(destination.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
