// The enhancement and UI pack jobs through the job protocol: the requests they refuse before
// any job exists, their event sequences and their results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "installed_title.hpp"
#include "job_runs.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/enhancements/enhancements.hpp"
#include "kelvo_core/installation/session.hpp"
#include "kelvo_core/jobs/enhancement_jobs.hpp"
#include "kelvo_mods/archive.hpp"
#include "kelvo_mods/catalog.hpp"
#include "support/json_print.hpp"
#include "support/kill_points.hpp"

namespace enhancement_job_tests {

namespace fs = std::filesystem;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_core_test::member_text;
using kelvo_core_test::quoted;
using kelvo_core_test::run_request;


// Text of a whole event or result. It serves both as the message of a failed assertion and for
// comparing a stage event exactly, so its compact form, with no spaces after commas and colons, is
// part of what these tests expect.
std::string dump(const JsonObject& o) { return kelvo_base::legacy_json::dumps(JsonValue(o), {}); }

// The title is not installed here: a malformed request has to be refused by start itself, so there
// is no job and no event, and the error comes back as the return value.
TEST(EnhancementJobs, RequestRefusalsStartNothing) {
  kelvo_core_test::InstalledTitle t;
  // Each extra is raw JSON spliced into the request after its common members, which is why it
  // begins with a comma. An empty extra leaves the request without the member that the message
  // asks for.
  const struct {
    std::string job;
    std::string extra;
    std::string message;
  } cases[] = {
      {"enhancement_settings", R"(, "mod": {"id": "", "enabled": true})", R"(mod must be {"id": text, "enabled": boolean})"},
      {"enhancement_settings", R"(, "mod": {"id": "vanilla_plus_link"})", R"(mod must be {"id": text, "enabled": boolean})"},
      {"enhancement_settings", R"(, "mod": "vanilla_plus_link")", R"(mod must be {"id": text, "enabled": boolean})"},
      {"enhancement_settings", R"(, "hd_interface_pack": "no")", "hd_interface_pack must be a boolean"},
      {"enhancement_settings", R"(, "custom_textures": 1)", "custom_textures must be a boolean"},
      {"enhancement_settings", R"(, "use_managed_texture_folder": "yes")", "use_managed_texture_folder must be a boolean"},
      {"enhancement_settings", R"(, "custom_romfs": [])", "custom_romfs must be a boolean"},
      // The first bad member is named, in the order mod, hd pack, textures, folder, RomFS.
      {"enhancement_settings", R"(, "custom_romfs": 0, "hd_interface_pack": 0)", "hd_interface_pack must be a boolean"},
      {"texture_import", "", "Request has no source"},
      {"texture_import", R"(, "source": {"path": 5})", "Source needs a path or a descriptor"},
      {"texture_import", R"(, "source": {"path": "x.zip"}, "flat_confirmed": 3)", "flat_confirmed must be a boolean"},
      {"apply_enhancements", R"(, "hud_layout": "wide")", R"(hud_layout must be "keep" or "standard")"},
      {"ui_pack_import", "", "Request has no source"},
      {"ui_pack_import", R"(, "source": {"path": 5})", "Source needs a path or a descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job + c.extra);
    auto started = kelvo_core::jobs::start(t.job_request(c.job, c.extra));
    // An ASSERT leaves the whole test, not just this row: reading error() from a result that holds
    // a job would be invalid.
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message, c.message);
    EXPECT_EQ(started.error().kind, kelvo_base::ErrorKind::InvalidInput);
    EXPECT_EQ(started.error().operation, kelvo_base::ErrorOperation::RequestValidation);
  }
  // Nothing was written for the refused settings.
  EXPECT_FALSE(fs::exists(kelvo_core::enhancements::preferences_path(t.data)));
  // One letter more than "texture_import": the job name has to match whole, a known beginning is
  // not enough.
  EXPECT_FALSE(kelvo_core::jobs::enhancements::start("texture_imports", {}).has_value());
  // The "ui_pack_" prefix alone does not make a job either, and the message repeats the name as it
  // was given.
  EXPECT_EQ(kelvo_core::jobs::ui_pack::start("ui_pack_other", {}).error().message, "Unknown Kelvo job: ui_pack_other");
}

// One installed title serves four requests in turn: status, settings, a good import and a failing
// one. They share its data folder, so a later request runs on what the earlier ones left there.
TEST(EnhancementJobs, StatusSettingsAndImportOnAnInstalledTitle) {
  kelvo_core_test::InstalledTitle t;
  ASSERT_NO_FATAL_FAILURE(t.install());

  auto status = run_request(t.job_request("enhancements_status"));
  // A status request reports no stage, so its final event is also its first.
  ASSERT_EQ(status.events.size(), 1u);
  ASSERT_EQ(status.final_kind(), "succeeded") << dump(status.final());
  EXPECT_EQ(member_text(status.result(), "format"), "ostrelin_enhancements_v1");
  EXPECT_EQ(member_text(status.result(), "title_id"), "000400000F0C5E00");

  // A null "mod" counts as no change to any mod, whereas an object without "enabled" is refused by
  // the table above. The texture members are left out altogether.
  auto settings = run_request(
      t.job_request("enhancement_settings", R"(, "mod": null, "hd_interface_pack": false, "custom_romfs": true)"));
  ASSERT_EQ(settings.events.size(), 1u);
  ASSERT_EQ(settings.final_kind(), "succeeded") << dump(settings.final());
  // One choice is switched off and the other on, so an answer that gave the same value for both
  // would fail.
  EXPECT_EQ(*settings.result().find("hd_pack")->as_object()->find("enabled"), JsonValue(false));
  EXPECT_EQ(*settings.result().find("custom_romfs")->as_object()->find("enabled"), JsonValue(true));
  // Reads the preference back from the data folder, so the change must have been stored and not
  // merely echoed in the answer.
  EXPECT_FALSE(kelvo_core::enhancements::hd_pack_enabled(t.data));

  // The folder is named after the title id that the status reported above. The import is expected
  // to recognise that as the "title" layout, and the request carries no flat_confirmed.
  const fs::path pack = t.dir / "000400000F0C5E00";
  fs::create_directories(pack);
  // The start of a PNG whose width and height, 8 and 8, agree with the 8x8 in its name. The length
  // is given because the literal holds zero bytes: without it the string would end after the
  // 8-byte signature. The 28 bytes are 8 of signature, 4 of chunk length, 4 of "IHDR", 4 and 4 of
  // size, and "rest".
  kelvo_test::write_file(pack / "tex1_8x8_abc.png",
                         std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x08\0\0\0\x08rest", 28));
  auto imported = run_request(
      t.job_request("texture_import", R"(, "source": {"path": )" + quoted(kelvo_base::os::path_to_utf8(pack)) + "}"));
  // One stage and the final event: an import reports nothing in between.
  ASSERT_EQ(imported.events.size(), 2u);
  EXPECT_EQ(dump(imported.events[0]), R"({"event":"stage","message":"Checking and copying your texture pack...","stage":"import"})");
  ASSERT_EQ(imported.final_kind(), "succeeded") << dump(imported.final());
  EXPECT_EQ(member_text(imported.result(), "status"), "imported");
  EXPECT_EQ(member_text(*imported.result().find("import")->as_object(), "layout"), "title");

  // A failed import ends the job "failed" with the import's subject and operation.
  auto failed = run_request(t.job_request(
      "texture_import", R"(, "source": {"path": )" + quoted(kelvo_base::os::path_to_utf8(t.dir / "none.zip")) + "}"));
  // The path is well formed, so the request is accepted; that none.zip does not exist comes out
  // while the job runs, and so it is a final event and not a refusal by start.
  ASSERT_EQ(failed.final_kind(), "failed");
  const JsonObject& error = *failed.final().find("error")->as_object();
  EXPECT_EQ(member_text(error, "subject"), "optional_enhancement");
  EXPECT_EQ(member_text(error, "operation"), "optional_import");
}

// A change that includes the runtime's texture settings needs the installation quiet: while
// another Kelvo holds it, the refusal comes before the first write, so no setting of the same
// request (the HD pack's preference, the RomFS choices) was changed by a job that answers "in
// use". Once the other run is gone the same request is taken whole.
TEST(EnhancementJobs, ASettingsChangeRefusedAsBusyChangesNothing) {
  kelvo_core_test::InstalledTitle t;
  ASSERT_NO_FATAL_FAILURE(t.install());
  // custom_textures is the member that brings in the runtime's texture settings. The other two go
  // along to show that they are not written ahead of the refusal.
  const std::string request = R"(, "hd_interface_pack": false, "custom_romfs": true, "custom_textures": true)";
  // Taken after the installation, so that whatever the installation put into the config folder
  // belongs to both sides of the comparison.
  const auto config_before = kelvo_test::kill_points::tree(t.data / "config");
  {
    // Plays the other Kelvo. The hold lasts as long as this object, so it needs a name and the
    // block around it: the closing brace ends it before the second request.
    auto other = kelvo_core::session::quiesce(t.activation_root(), kelvo_base::ErrorOperation::Install);
    ASSERT_TRUE(other) << other.error().message;
    auto refused = run_request(t.job_request("enhancement_settings", request));
    // Being busy is a state of the installation and not a mistake in the request, so the job
    // starts and then ends "failed" with the code "busy".
    ASSERT_EQ(refused.final_kind(), "failed") << dump(refused.final());
    EXPECT_EQ(member_text(*refused.final().find("error")->as_object(), "code"), "busy") << dump(refused.final());
    // Compares the whole folder and not the three settings, so a file written on the way to the
    // refusal would show as well.
    EXPECT_EQ(kelvo_test::kill_points::tree(t.data / "config"), config_before);
  }
  // The same text as before: since it now succeeds, the refusal was due to the hold and not to
  // anything in the request.
  auto taken = run_request(t.job_request("enhancement_settings", request));
  ASSERT_EQ(taken.final_kind(), "succeeded") << dump(taken.final());
  EXPECT_FALSE(kelvo_core::enhancements::hd_pack_enabled(t.data));
}

// Applies the choices on an installed title first and then on a fixture where install() was not
// called, where the request is accepted but the job cannot do its work.
TEST(EnhancementJobs, ApplyRepairsWithTheChoicesAndReportsTheStatus) {
  kelvo_core_test::InstalledTitle t;
  ASSERT_NO_FATAL_FAILURE(t.install());
  // A null hud_layout passes as if it were absent, while an unknown word such as "wide" is refused
  // before the job starts.
  auto applied = run_request(t.job_request("apply_enhancements", R"(, "hud_layout": null)"));
  ASSERT_EQ(applied.final_kind(), "succeeded") << dump(applied.final());
  // Just the first event and the final one are checked, which leaves the repair free to report its
  // own stages in between.
  EXPECT_EQ(dump(applied.events.front()),
            R"({"event":"stage","message":"Applying your enhancement choices from the game data kept from your ROM...","stage":"preflight"})");
  EXPECT_EQ(member_text(applied.result(), "status"), "applied");
  // The answer carries the enhancement status nested under "enhancements", in the same format that
  // enhancements_status returns at the top level.
  EXPECT_EQ(member_text(*applied.result().find("enhancements")->as_object(), "format"), "ostrelin_enhancements_v1");

  // Without a title the repair's own failure ends the job.
  kelvo_core_test::InstalledTitle empty;
  auto failed = run_request(empty.job_request("apply_enhancements"));
  ASSERT_EQ(failed.final_kind(), "failed");
  EXPECT_EQ(failed.error_message(), "The game data kept from your ROM is missing");
}

// The recipes of this package name no HUD archive, which is the case of a game revision that does
// not use the pack. Status still succeeds and says so; the two jobs that would fetch the archive
// fail.
TEST(UiPackJobs, PackageWithoutTheArchive) {
  kelvo_core_test::InstalledTitle t;
  auto status = run_request(t.job_request("ui_pack_status"));
  ASSERT_EQ(status.events.size(), 1u);
  ASSERT_EQ(status.final_kind(), "succeeded") << dump(status.final());
  const auto entry = kelvo_mods::catalog::UiTexturePack::vanilla_ui_hud();
  // The expected answer is built with the job's own status_value, so this comparison fixes the
  // contract (none) and the status word given to it. The null members are checked by themselves
  // below.
  JsonValue expected = kelvo_core::jobs::ui_pack::status_value(entry, nullptr, "unavailable");
  // status_value is not told whether the pack is applied, so that member is set here.
  expected.as_object()->insert_or_assign("applied", JsonValue(false));
  EXPECT_EQ(JsonValue(status.result()), expected);
  // The member has to be present with the value null: find is dereferenced without a check, so an
  // answer lacking it would break the test.
  EXPECT_TRUE(status.result().find("bytes")->is_null());
  EXPECT_TRUE(status.result().find("archive_name")->is_null());

  // No hud.zip is created, and the message is still about the revision: the missing contract is
  // noticed before the source is looked at.
  for (const char* job : {"ui_pack_download", "ui_pack_import"}) {
    auto refused = run_request(t.job_request(job, R"(, "source": {"path": "hud.zip"})"));
    ASSERT_EQ(refused.final_kind(), "failed") << job;
    EXPECT_EQ(refused.error_message(), "This game revision does not use " + entry.title() + " " + entry.version());
    EXPECT_EQ(member_text(*refused.final().find("error")->as_object(), "subject"), "optional_enhancement");
  }
}

// The recipes pin the pack's original archive: each job starts from its own data root, with or
// without the archive stored, and only a matching file is ever stored under the contract's name.
TEST(UiPackJobs, WithAnArchiveContractInTheRecipes) {
  const std::string archive = "the original HUD archive";
  const std::string wrong(archive.size(), 'x');  // the right size, another digest
  const auto entry = kelvo_mods::catalog::UiTexturePack::vanilla_ui_hud();
  // The one description of the archive for all cases: it is written into the recipes and also used
  // to build the expected answers, so the two cannot drift apart.
  const kelvo_mods::archive::ArchiveContract contract{entry.archive_kind(), "hud.zip",
                                                      kelvo_base::hashing::sha256_hex(archive), archive.size()};
  const std::string checking = "Checking and copying " + entry.title() + " " + entry.version() + "...";
  const struct {
    const char* name;
    const char* job;
    const char* source;  // a file of the test folder, or none
    bool stored;         // the archive is stored before the job
    std::vector<std::string> events;  // "stage <stage> <message>" or the final event's kind
    const char* status;               // the answer's "status"; none for a failed job
  } cases[] = {
      {"status with nothing stored", "ui_pack_status", nullptr, false, {"succeeded"}, "missing"},
      {"import of a wrong file", "ui_pack_import", "wrong.zip", false, {"stage import " + checking, "failed"}, nullptr},
      {"import of the right file", "ui_pack_import", "hud.zip", false, {"stage import " + checking, "succeeded"}, "archive"},
      {"download with the archive stored", "ui_pack_download", nullptr, true, {"succeeded"}, "archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_core_test::InstalledTitle t;
    // Changes the recipe in memory; write_recipes then puts it into the package. Both have to come
    // before the request, or the job would find a package without the contract.
    t.package.recipe("rev-eur").insert_or_assign(
        "optional_inputs",
        JsonObject{{entry.archive_kind(),
                    JsonValue(JsonObject{{"name", JsonValue(contract.name)},
                                         {"bytes", JsonValue(static_cast<unsigned long long>(contract.bytes))},
                                         {"sha256", JsonValue(contract.sha256)}})}});
    t.package.write_recipes();
    // Both files exist in each case, and the case's source decides which one is offered. They lie
    // outside the downloads folder, so their presence does not count as stored.
    kelvo_test::write_file(t.dir / "hud.zip", archive);
    kelvo_test::write_file(t.dir / "wrong.zip", wrong);
    const fs::path stored = t.data / "downloads" / "hud.zip";
    if (c.stored) {
      fs::create_directories(stored.parent_path());
      kelvo_test::write_file(stored, archive);
    }

    // With no source the request gets no "source" member at all, as for status and for a download
    // that finds its archive stored.
    const std::string source =
        c.source ? R"(, "source": {"path": )" + quoted(kelvo_base::os::path_to_utf8(t.dir / c.source)) + "}" : "";
    auto run = run_request(t.job_request(c.job, source));
    // Flattens the events for one comparison. An event of another kind, such as progress, would be
    // listed by its kind and fail the case: a download with the archive stored must go straight to
    // "succeeded".
    std::vector<std::string> events;
    for (const auto& e : run.events) {
      const std::string kind = member_text(e, "event");
      events.push_back(kind == "stage" ? "stage " + member_text(e, "stage") + " " + member_text(e, "message") : kind);
    }
    EXPECT_EQ(events, c.events);
    if (c.status) {
      ASSERT_EQ(run.final_kind(), "succeeded") << dump(run.final());
      JsonValue expected = kelvo_core::jobs::ui_pack::status_value(entry, &contract, c.status);
      expected.as_object()->insert_or_assign("applied", JsonValue(false));
      EXPECT_EQ(JsonValue(run.result()), expected);
    } else {
      ASSERT_EQ(run.final_kind(), "failed") << dump(run.final());
      const JsonObject& error = *run.final().find("error")->as_object();
      // The wrong file has the right length, so it is the digest that gives it away.
      EXPECT_EQ(member_text(error, "code"), "artifact_integrity");
      EXPECT_EQ(member_text(error, "operation"), "optional_import");
      // Names the archive as the contract calls it and then the file that was chosen, by its name
      // without the folder.
      EXPECT_EQ(run.error_message(),
                "This is not the original " + entry.title() + " " + entry.version() + " archive (hud.zip): wrong.zip");
    }
    // Stored exactly when the job answers "archive", and then byte for byte the archive.
    const bool kept = c.status && std::string(c.status) == "archive";
    // For "missing" and for the failed import kept is false, so a rejected file must not stay
    // behind under the contract's name.
    EXPECT_EQ(fs::exists(stored), kept);
    if (kept) {
      EXPECT_EQ(kelvo_test::read_file(stored), archive);
    }
  }
}

// A count is reported when it is 4 MiB past the last one reported, when it falls below that one,
// or when it reaches the total. In the second case 3 is too little, 5 passes, 2 and 1 are each a
// step back, 4 is just 3 past 1, 6 is 5 past 1, and 10 is the end.
TEST(UiPackJobs, DownloadProgressIsThinnedToFourMebibyteSteps) {
  constexpr std::uint64_t MiB = 1048576;
  // Counts, totals and expected reports are in MiB; the loop multiplies them into bytes for the
  // throttle.
  const struct {
    const char* what;
    std::vector<std::uint64_t> counts;
    std::uint64_t total;
    std::vector<std::uint64_t> reported;
  } cases[] = {
      {"10 MiB in 1 MiB reads", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10, {4, 8, 10}},
      {"a source tried again from its start", {3, 5, 2, 1, 4, 6, 10}, 10, {5, 2, 1, 6, 10}},
      {"the end is always reported", {1}, 1, {1}},
  };
  for (const auto& c : cases) {
    // The throttle remembers the last count it reported, so each case needs a new one. Kept after
    // a case that ended at 10, it would take a following 1 for a restart.
    kelvo_core::jobs::ui_pack::ProgressThrottle throttle;
    std::vector<std::uint64_t> reported;
    for (std::uint64_t done : c.counts)
      if (throttle.should_report(done * MiB, c.total * MiB)) reported.push_back(done);
    EXPECT_EQ(reported, c.reported) << c.what;
  }
}

}  // namespace enhancement_job_tests
