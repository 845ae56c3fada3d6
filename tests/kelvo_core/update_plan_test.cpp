/*
 * Drives update::plan against a fixture installation and package and checks the ways it can end:
 * an error with exact fields, a JSON answer that asks or reports something, or a ready plan. The
 * table-driven cases build a fresh UpdateSetup, change the trees or the request, and mostly go
 * through plan_of, which adds the fixture's trust and an optional free-space figure. Locks taken
 * by a case sit in the shared held_locks vector, so they stay held while the plan runs and have to
 * be cleared before the next case. The later tests rebuild the space sum by hand and plan from
 * signed folders and ZIP archives.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_core/install/preflight.hpp"
#include "kelvo_core/install/records.hpp"
#include "kelvo_core/installation/lock.hpp"
#include "kelvo_core/installation/session.hpp"
#include "kelvo_core/installation/update_gate.hpp"
#include "kelvo_core/update/plan.hpp"
#include "fixtures/zip_builder.hpp"
#include "support/json_print.hpp"
#include "update_package.hpp"

namespace update_plan_test {

namespace fs = std::filesystem;
namespace update = kelvo_core::update;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::JsonObject;
using kelvo_base::Subject;
using update_package::UpdateSetup;


// A lock a case holds as another process would, released when the case ends.
std::vector<kelvo_core::lock::KernelLock> held_locks;

// Creates the parent folder first, since a fresh fixture need not have the folder the lock lives
// in. A failed ASSERT leaves only this helper: the calling case runs on, with the test already
// marked as failed.
void hold_lock(const fs::path& path) {
  fs::create_directories(path.parent_path());
  auto taken = kelvo_core::lock::acquire(path);
  ASSERT_TRUE(taken) << taken.error().message;
  // Moving the lock into the vector lets it outlive this function; kept as a local, it would be
  // released on return and the plan would find nothing held.
  held_locks.push_back(std::move(*taken));
}

// The two optional levels mean different things. An empty outer one leaves the option unset, an
// outer one with an empty inner one says there is no figure and turns the space check off, and an
// inner number is taken as the free bytes.
kelvo_base::Result<update::PlanOutcome> plan_of(const update::UpdateRequest& request,
                                                std::optional<std::optional<std::uint64_t>> free = std::nullopt) {
  return update::plan(request, update::PlanOptions{update_package::trust(), free});
}

std::string compact(const JsonObject& o) { return kelvo_base::legacy_json::dumps(kelvo_base::JsonValue(o), {}); }

// One way to be refused: arrange spoils an otherwise good setup or request, and the other members
// are the error fields the plan must then report, compared one by one.
struct RefusalCase {
  std::string name;
  std::function<void(UpdateSetup&, update::UpdateRequest&)> arrange;
  // Empty marks the row that runs out of space, whose real text holds sizes and is checked by its
  // beginning only.
  std::string message;
  ErrorKind kind;
  std::optional<Subject> subject;
  ErrorOperation operation;
  std::optional<ErrorReason> reason;
  // A function rather than a list, because the expected paths lie in the setup's own folder, which
  // does not exist yet when the table is built.
  std::function<std::vector<fs::path>(const UpdateSetup&)> paths;
};

TEST(UpdatePlan, EachRefusalWithItsFields) {
  auto none = [](const UpdateSetup&) { return std::vector<fs::path>{}; };
  const std::vector<RefusalCase> cases = {
      {"R1: the update gate held exclusively, with a journal too",
       [](UpdateSetup& s, update::UpdateRequest&) {
         // Holding the gate and leaving a journal as well shows which check wins: the answer is
         // Busy with UpdateInProgress. R2 leaves the same journal without the lock and gets
         // RecoveryRequired instead.
         hold_lock(kelvo_core::update_gate::gate_path(s.install));
         core_test::write(kelvo_core::update_gate::journal_path(s.install), "{}");
       },
       "An update is in progress; wait until it finishes and Kelvo opens again", ErrorKind::Busy, std::nullopt,
       ErrorOperation::Update, ErrorReason::UpdateInProgress,
       [](const UpdateSetup& s) { return std::vector<fs::path>{kelvo_core::update_gate::gate_path(s.install)}; }},
      {"R2: an update journal without a running update",
       [](UpdateSetup& s, update::UpdateRequest&) { core_test::write(kelvo_core::update_gate::journal_path(s.install), "{}"); },
       "An update was interrupted; open Kelvo to finish or undo it before changing this installation",
       ErrorKind::RecoveryRequired, std::nullopt, ErrorOperation::Update, ErrorReason::InterruptedUpdate,
       [](const UpdateSetup& s) { return std::vector<fs::path>{kelvo_core::update_gate::journal_path(s.install)}; }},
      {"R3: an activation journal",
       [](UpdateSetup& s, update::UpdateRequest&) {
         // The content is unreadable on purpose: the expected refusal is the one for an
         // interrupted activation, so the presence of this journal decides and not what it says.
         core_test::write(kelvo_core::transaction::journal_path(s.install), "not even JSON");
       },
       "An activation was interrupted; repair the installation before updating", ErrorKind::RecoveryRequired,
       std::nullopt, ErrorOperation::Update, std::nullopt, none},
      {"R4: no release inventory",
       [](UpdateSetup& s, update::UpdateRequest&) { fs::remove(s.install / "docs" / "release-manifest.json"); },
       "This folder has no release inventory (docs/release-manifest.json), so Kelvo cannot tell which files belong "
       "to the package. Extract the new version to a new folder instead.",
       ErrorKind::IncompatibleTarget, Subject::InstalledData, ErrorOperation::Update, std::nullopt, none},
      {"R5: the installation itself as the package, by a path that resolves to it",
       [](UpdateSetup& s, update::UpdateRequest& r) { r.source = s.install / "docs" / ".."; },
       "Choose a downloaded package, not the installation itself", ErrorKind::InvalidInput, std::nullopt,
       ErrorOperation::Update, std::nullopt, none},
      {"R6: no update helper in the package",
       [](UpdateSetup& s, update::UpdateRequest&) {
         fs::remove(s.package / "kelvo" / "ostrelin-update-helper.exe");
         // Relisting has to follow the removal, so that the package is described as it now stands
         // and the refusal is about the helper it lacks.
         s.relist();
       },
       "This package has no kelvo/ostrelin-update-helper.exe, so it cannot update an installation; extract it to a "
       "new folder",
       ErrorKind::ArtifactIntegrity, Subject::Package, ErrorOperation::PackageVerify, std::nullopt, none},
      {"R7: another Kelvo holds the installation",
       [](UpdateSetup& s, update::UpdateRequest&) {
         // This is the installation lock, not the update gate of R1, so the kind is again Busy but
         // the reason is KelvoRunning and no path is reported.
         hold_lock(kelvo_core::session::installation_lock_path(s.install));
       },
       "Another Kelvo is preparing this installation", ErrorKind::Busy, std::nullopt, ErrorOperation::Update,
       ErrorReason::KelvoRunning, none},
      {"R8: an installation that needs repair",
       [](UpdateSetup& s, update::UpdateRequest&) { core_test::write(s.install / "data" / "active-title.json", "{broken"); },
       "Repair the installation before updating it", ErrorKind::RecoveryRequired, std::nullopt, ErrorOperation::Update,
       std::nullopt, none},
      {"R9: the installed revision differs from the package's only in letter case",
       [](UpdateSetup& s, update::UpdateRequest&) {
         // The recorded revision is "DEMO-EUR" while the package serves "demo-eur", which
         // InstalledStatesAndTheRevisionCheck accepts. The comparison must therefore not fold
         // letter case.
         core_test::write(s.install / "data" / "prepared-game-removed.json",
                          R"({"format": "ostrelin_prepared_game_removed_v1", "recipe": "DEMO-EUR"})");
       },
       "The new package does not support your installed game revision (DEMO-EUR)", ErrorKind::ArtifactIntegrity,
       Subject::Package, ErrorOperation::PackageVerify, ErrorReason::MissingModule, none},
      {"R10: no free space at all",
       [](UpdateSetup&, update::UpdateRequest&) {}, "", ErrorKind::StorageFull, std::nullopt, ErrorOperation::Update,
       ErrorReason::InsufficientSpace, none},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateSetup setup;
    auto request = setup.request();
    c.arrange(setup, request);
    const bool no_space = c.message.empty();
    // The row without a message plans with 0 free bytes; for the others nullopt fills the outer
    // level, so the option stays unset.
    auto planned = plan_of(request, no_space ? std::optional<std::optional<std::uint64_t>>(std::uint64_t{0}) : std::nullopt);
    // Released before the first assertion: a fatal failure returns from the test at once, and
    // locks left in this namespace-level vector would stay held into later tests.
    held_locks.clear();
    ASSERT_FALSE(planned.has_value());
    const auto& e = planned.error();
    if (!no_space) {
      EXPECT_EQ(e.message, c.message);
    }
    // One comparison checks both directions: the text must begin this way for the row without
    // space and must not for the other rows.
    EXPECT_TRUE(e.message.starts_with("Not enough free space to update") == no_space) << e.message;
    EXPECT_EQ(e.kind, c.kind) << e.message;
    EXPECT_EQ(e.subject, c.subject) << e.message;
    EXPECT_EQ(e.operation, c.operation) << e.message;
    EXPECT_EQ(e.reason, c.reason) << e.message;
    EXPECT_EQ(e.paths, c.paths(setup)) << e.message;
    EXPECT_FALSE(e.stage.has_value());
    EXPECT_FALSE(e.os_code.has_value());
  }
}

// Follows one plan from its resolved roots through its list of changes to the summary, using a
// package that adds, replaces and leaves files alone.
TEST(UpdatePlan, ReadyPlanAndItsSummary) {
  UpdateSetup setup;
  auto request = setup.request();
  request.standard_hud_layout = true;
  auto planned = plan_of(request);
  ASSERT_TRUE(planned) << planned.error().message;
  // ready() gives null when the outcome is an answer. The pointer is taken from planned, which
  // therefore has to stay in scope while plan is used.
  update::Plan* plan = planned->ready();
  ASSERT_NE(plan, nullptr);
  // Compared with the resolved paths, because a temporary folder reached through a link would
  // otherwise be spelled differently from what the plan reports.
  EXPECT_EQ(plan->activation_root, core_test::resolved(setup.install));
  EXPECT_EQ(plan->data_root, core_test::resolved(setup.install / "data"));
  EXPECT_EQ(plan->installed_state, "not_installed");

  // The changes of the manifest file come last; the unchanged large document is counted.
  ASSERT_FALSE(plan->changes.changes.empty());
  EXPECT_EQ(plan->changes.changes.back().path, "docs/release-manifest.json");
  // Returns a pointer into the plan's own list, or null for a path without a change. That is why
  // an ASSERT_NE comes before each use of the result.
  auto find = [&](const std::string& path) -> const kelvo_core::package_inventory::Change* {
    for (const auto& c : plan->changes.changes)
      if (c.path == path) return &c;
    return nullptr;
  };
  ASSERT_NE(find("docs/added.txt"), nullptr);
  EXPECT_EQ(find("docs/added.txt")->action, kelvo_core::package_inventory::ChangeAction::Add);
  ASSERT_NE(find("kelvo/ostrelin-kelvo.exe"), nullptr);
  EXPECT_EQ(find("kelvo/ostrelin-kelvo.exe")->action, kelvo_core::package_inventory::ChangeAction::Replace);
  // An unchanged file has no entry in the list at all; it shows up only in the unchanged count
  // tested next.
  EXPECT_EQ(find("docs/large.txt"), nullptr);
  EXPECT_GE(plan->changes.unchanged, 1u);

  const JsonObject summary = plan->summary();
  std::vector<std::string> keys;
  for (const auto& m : summary) keys.push_back(m.first);
  // Comparing vectors fixes the order of the members too, so adding, dropping or moving a summary
  // member fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "previous_version", "version", "authenticity", "installed_state",
                                            "installed_reason", "recipe", "replace", "add", "remove", "unchanged",
                                            "locally_modified", "staged_bytes", "hud_layout"}));
  EXPECT_EQ(core_test::member(summary, "status"), "ready");
  EXPECT_EQ(core_test::member(summary, "previous_version"), "1.0.0");
  EXPECT_EQ(core_test::member(summary, "version"), "1.1.0");
  EXPECT_EQ(*summary.find("authenticity"),
            kelvo_test::json(R"({"status":"unsigned_developer_override","reason":"unsigned"})"));
  // member() hands back text, so a JSON null is compared as the word "null" and an empty list as
  // "[]".
  EXPECT_EQ(core_test::member(summary, "installed_reason"), "null");
  EXPECT_EQ(core_test::member(summary, "recipe"), "null");
  EXPECT_EQ(core_test::member(summary, "hud_layout"), "standard");
  EXPECT_EQ(core_test::member(summary, "locally_modified"), "[]");
  // "added in 1.1\n" is among the staged bytes; the unchanged 300 KiB document is not.
  const std::uint64_t staged = *summary.find("staged_bytes")->as_u64();
  // The added text alone has 13 bytes, its line end included. The upper bound is 300 * 1024 =
  // 307200, which a sum containing the unchanged document would reach.
  EXPECT_GE(staged, 13u);
  EXPECT_LT(staged, 300u * 1024u);
}

// Each row must end in a ready plan: an installation that is incompatible or lacks its game input
// can still be updated, and the summary carries its state, reason and revision.
TEST(UpdatePlan, InstalledStatesAndTheRevisionCheck) {
  struct Case {
    std::string name;
    std::function<void(UpdateSetup&)> arrange;
    std::string state;
    std::string reason;  // "null" for none
    std::string recipe;  // "null" for none
  };
  const std::vector<Case> cases = {
      {"not installed: no revision check", [](UpdateSetup&) {}, "not_installed", "null", "null"},
      {"incompatible: its reason is kept, no revision check",
       [](UpdateSetup& s) {
         // Without this catalogue file the installation counts as incompatible. The record written
         // next names "gone", a revision the plan would have to refuse if it checked it, yet the
         // plan is ready and reports no recipe.
         fs::remove(s.install / "recipes" / "dir3o.json");
         core_test::write(s.install / "data" / "prepared-game-removed.json",
                          R"({"format": "ostrelin_prepared_game_removed_v1", "recipe": "gone"})");
       },
       "incompatible", "missing_catalogue", "null"},
      {"needs game input with a revision the package serves",
       [](UpdateSetup& s) {
         core_test::write(s.install / "data" / "prepared-game-removed.json",
                          R"({"format": "ostrelin_prepared_game_removed_v1", "recipe": "demo-eur"})");
       },
       "needs_game_input", "null", "demo-eur"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateSetup setup;
    c.arrange(setup);
    auto planned = plan_of(setup.request());
    ASSERT_TRUE(planned) << planned.error().message;
    ASSERT_NE(planned->ready(), nullptr);
    const JsonObject summary = planned->ready()->summary();
    EXPECT_EQ(core_test::member(summary, "installed_state"), c.state);
    EXPECT_EQ(core_test::member(summary, "installed_reason"), c.reason);
    EXPECT_EQ(core_test::member(summary, "recipe"), c.recipe);
  }
}

// The two versions decide whether the plan asks first. The question appears only when both can be
// compared and the package's is the lower one.
TEST(UpdatePlan, VersionsDecideBetweenAnswersAndAPlan) {
  struct Case {
    std::string name;
    std::optional<std::string> installed;
    std::optional<std::string> next;
    bool allow_downgrade;
    std::string answer;  // compact JSON, empty for a plan
  };
  // Only "2.0" to "1.9" without consent yields a question. "zeta" to "alpha" would be a step down
  // as plain text, but neither is a version, so like a missing version it leads straight to a
  // plan.
  const std::vector<Case> cases = {
      {"older package", "2.0", "1.9", false,
       R"({"status":"confirmation_required","reason":"downgrade","installed_version":"2.0","present_version":"1.9"})"},
      {"older package, confirmed", "2.0", "1.9", true, ""},
      {"newer package", "1.9", "2.0", false, ""},
      {"equal versions, other manifest bytes", "1.1.0", "1.1.0", false, ""},
      {"only the installation has a version", "2.0", std::nullopt, false, ""},
      {"only the package has a version", std::nullopt, "1.0", false, ""},
      {"versions that are no version texts", "zeta", "alpha", false, ""},
      {"no versions, other manifest bytes", std::nullopt, std::nullopt, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateSetup setup(c.installed, c.next);
    auto request = setup.request();
    request.allow_downgrade = c.allow_downgrade;
    auto planned = plan_of(request);
    ASSERT_TRUE(planned) << planned.error().message;
    if (c.answer.empty()) {
      // The streamed text is evaluated only when the check fails, so a null answer() beside a
      // ready plan is not dereferenced.
      EXPECT_NE(planned->ready(), nullptr) << compact(*planned->answer());
    } else {
      ASSERT_NE(planned->answer(), nullptr);
      EXPECT_EQ(*planned->answer(), kelvo_test::object(c.answer));
    }
  }
}

TEST(UpdatePlan, IdenticalManifestAnswersUnchangedEvenWithLocalChanges) {
  for (const std::optional<std::string>& version : {std::optional<std::string>("1.0.0"), std::optional<std::string>()}) {
    SCOPED_TRACE(version.value_or("no version"));
    // Both sides carry the same version, or both none: the second pass shows that the answer does
    // not depend on a version being there.
    UpdateSetup setup(version, version);
    // The installation came from this very package; its files were changed since.
    core_test::write(setup.install / "docs" / "release-manifest.json",
                     kelvo_test::read_file(setup.package / "docs" / "release-manifest.json"));
    // A local change after the manifest was copied must not turn the answer into a plan: the equal
    // manifest bytes decide. Equal versions with other manifest bytes do give a plan in the test
    // above.
    core_test::change(setup.install / "docs" / "README.txt");
    auto planned = plan_of(setup.request());
    ASSERT_TRUE(planned) << planned.error().message;
    ASSERT_NE(planned->answer(), nullptr);
    EXPECT_EQ(*planned->answer(), kelvo_test::object(version ? R"({"status":"unchanged","reason":"current","version":"1.0.0"})"
                                                             : R"({"status":"unchanged","reason":"current","version":null})"));
  }
}

// Rebuilds the required space term by term, then plans with one byte less and with exactly that
// much.
TEST(UpdatePlan, FreeSpaceCountsEveryFileStagingWrites) {
  UpdateSetup setup;
  // A typed empty optional fills the outer level and leaves the inner one empty; plain nullopt
  // would leave the option unset instead.
  auto first = plan_of(setup.request(), std::optional<std::uint64_t>());  // no figure: no check
  ASSERT_TRUE(first) << first.error().message;
  update::Plan& plan = *first->ready();

  // Staging copies every member of the new release (the unchanged 300 KiB document too), the
  // manifest and the helper copy; the update keeps the replaced files until it finishes.
  std::uint64_t expected = 268435456;
  for (const auto& r : plan.new_manifest.files) expected += r.bytes;
  // The helper counts twice: once among the files of the release and once more for the separate
  // copy.
  expected += plan.new_manifest.file("kelvo/ostrelin-update-helper.exe")->bytes;
  expected += plan.new_manifest.raw_bytes.size();
  // Only a change with an old record has bytes to keep until the end; an added file contributes
  // nothing here.
  for (const auto& c : plan.changes.changes)
    if (c.old_record) expected += c.old_record->bytes;
  EXPECT_EQ(update::needed_space(plan.new_manifest, plan.signature, plan.changes), expected);
  // The sum a plan would reach if it looked at the changed files alone, kept to show that it is
  // too small.
  std::uint64_t changed_only = 268435456;
  for (const auto& c : plan.changes.changes) {
    if (c.new_record) changed_only += c.new_record->bytes;
    if (c.old_record) changed_only += c.old_record->bytes;
  }
  // Requires a gap of at least 300 KiB between the two sums. Without it the check with expected -
  // 1 could not tell a full count from one of the changed files only.
  ASSERT_GT(expected, changed_only + 300 * 1024 - 1);

  // Enough room for the changed files alone is not enough.
  auto short_of_space = plan_of(setup.request(), std::optional<std::uint64_t>(expected - 1));
  ASSERT_FALSE(short_of_space);
  namespace pf = kelvo_core::preflight;
  // The shortfall in the text is the difference of the two figures: expected - (expected - 1) = 1
  // byte.
  EXPECT_EQ(short_of_space.error().message,
            "Not enough free space to update: the new files and the copy of the old ones kept until the update "
            "finishes need about " + pf::format_bytes(expected) + ", and " + pf::format_bytes(expected - 1) +
                " are free. Free at least " + pf::format_bytes(1) + " on that drive.");
  // Exactly the needed amount is enough, so the limit itself is allowed.
  auto just_enough = plan_of(setup.request(), std::optional<std::uint64_t>(expected));
  ASSERT_TRUE(just_enough) << just_enough.error().message;
  EXPECT_NE(just_enough->ready(), nullptr);

  // The sum stops at the largest value instead of wrapping round.
  kelvo_core::package_inventory::ReleaseManifest huge;
  // Plain 64-bit addition of the two sizes would wrap: UINT64_MAX - 5 + 10 comes out as 4, and an
  // almost full drive would seem roomy. This manifest also lists no helper, so the sum has to cope
  // with its absence.
  huge.files.push_back({"docs/a", "doc", std::string(64, '0'), UINT64_MAX - 5});
  huge.files.push_back({"docs/b", "doc", std::string(64, '0'), 10});
  EXPECT_EQ(update::needed_space(huge, std::nullopt, {}), UINT64_MAX);
}

TEST(UpdatePlan, SignedPackageAndAZipArchive) {
  UpdateSetup setup;
  setup.relist({.version = "1.1.0"}, /*sign=*/true);
  auto request = setup.request();
  // Calls update::plan directly because plan_of always passes the default trust; here trust(false)
  // is used and the status must come out as "signed".
  auto planned = update::plan(request, update::PlanOptions{update_package::trust(false), std::nullopt});
  ASSERT_TRUE(planned) << planned.error().message;
  ASSERT_NE(planned->ready(), nullptr);
  EXPECT_EQ(core_test::member(planned->ready()->summary(), "authenticity.status"), "signed");
  EXPECT_TRUE(planned->ready()->signature.has_value());
  // The signature file is a change of its own, after the manifest's.
  const auto& changes = planned->ready()->changes.changes;
  // Guards the index below: with fewer than two changes, size() - 2 would wrap round, being
  // unsigned.
  ASSERT_GE(changes.size(), 2u);
  EXPECT_EQ(changes[changes.size() - 2].path, "docs/release-manifest.json");
  EXPECT_EQ(changes.back().path, "docs/release-signature.json");

  // A source taken for a ZIP archive is read as one: a folder is no archive.
  request.source_is_folder = false;
  auto zip = update::plan(request, update::PlanOptions{update_package::trust(false), std::nullopt});
  EXPECT_FALSE(zip);
}

TEST(UpdatePlan, SignedPackagesOfEverySizeThePartsAllowAreReady) {
  // A signed package whose manifest passed 64 KiB once ended the tool inside libgcrypt; a
  // manifest may list 20000 files. The packages are ZIP archives of the fixture package and
  // tiny documents, the smallest with one document more than the package needs.
  for (const std::size_t listed : {std::size_t{0}, std::size_t{400}, std::size_t{20000}}) {
    SCOPED_TRACE(listed);
    UpdateSetup setup;
    // Collects path and content of what goes into the archive; the map keeps the paths sorted and
    // unique.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(setup.package)) {
      const std::string path = update_package::member_text(entry.path(), setup.package);
      // Leaves out the fixture's own manifest and signature, which would not fit the longer file
      // list; both are made anew below.
      if (entry.is_regular_file() && !path.starts_with("docs/release-"))
        files[path] = kelvo_test::read_file(entry.path());
    }
    // Counted before the filling, so the limit stays fixed while files grows. With own = 10 and
    // listed = 400, for example, 390 documents are added, docs/m/0.txt to docs/m/389.txt; with
    // listed = 0 just one is.
    const std::size_t own = files.size();
    for (std::size_t i = 0; files.size() < std::max(listed, own + 1); ++i) files["docs/m/" + std::to_string(i) + ".txt"] = "x";
    // Built before the manifest and signature join the map, so it lists neither of them. The
    // signature is then made over exactly the text that goes into the archive.
    const std::string manifest = update_package::manifest_listing(files, {.version = "1.1.0"});
    files["docs/release-manifest.json"] = manifest;
    files["docs/release-signature.json"] = kelvo_fixtures::signing::signature_text(kelvo_fixtures::signing::sign_manifest(
        update_package::publisher_key(), kelvo_core::release_signature::kDomainLine, manifest));
    std::vector<kelvo_fixtures::zipfix::ZipMember> members;
    for (const auto& [path, content] : files) {
      kelvo_fixtures::zipfix::ZipMember member;
      // The members sit under one top folder in the archive, and the plan has to find the package
      // inside it.
      member.name = "Ostrelin-1.1.0/" + path;
      member.data = content;
      members.push_back(std::move(member));
    }
    const fs::path zip = setup.dir / "Ostrelin-1.1.0.zip";
    kelvo_test::write_file(zip, kelvo_fixtures::zipfix::build_zip(members).bytes);

    auto request = setup.request();
    request.source = zip;
    request.source_is_folder = false;
    auto planned = update::plan(request, update::PlanOptions{update_package::trust(false), std::nullopt});
    ASSERT_TRUE(planned) << planned.error().message;
    ASSERT_NE(planned->ready(), nullptr);
    EXPECT_EQ(core_test::member(planned->ready()->summary(), "authenticity.status"), "signed");
    // Manifest and signature are not listed, so the count equals the number the loop filled up to.
    EXPECT_EQ(planned->ready()->new_manifest.files.size(), std::max(listed, own + 1));
  }
}

}  // namespace update_plan_test
