// The install job end to end, from a synthetic card image or extracted folder to an active
// title with the package's runtime played by the fake program: the request, the public stage
// events of the pipeline and of the activation, the HD texture step, the configuration
// changes, and cancellation through the job.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "job_runs.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/jobs/abi.hpp"
#include "kelvo_core/jobs/install_job.hpp"
#include "support/installable_package.hpp"
#include "support/https_server.hpp"
#include "support/kill_points.hpp"
#include "support/scoped_env.hpp"
#include "fixtures/zip_builder.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_catalog/recipes.hpp"
#include "kelvo_mods/archive.hpp"
#include "kelvo_mods/catalog.hpp"
#include "kelvo_mods/http.hpp"
#include "kelvo_mods/ui_pack.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_core_test::member_text;
using kelvo_core_test::quoted;

// The installable setup with a request builder for its two sources. The recipe can be changed just
// through the callback handed to the base constructor, so the choice about the archive has to be
// made when the fixture is built.
struct InstallJobFixture : kelvo_test::InstallableSetup {
  // `hd_archive`: the recipe names the HD interface texture archive.
  explicit InstallJobFixture(bool hd_archive = false)
      : InstallableSetup([hd_archive](JsonObject& recipe) {
          // Leaves the recipe without an archive contract, and an installation then has no HD
          // texture step.
          if (!hd_archive) return;
          // A well-formed contract that no file here fulfils. That is enough, because the test
          // that asks for it stops before any bytes are fetched.
          JsonObject archive{{"name", JsonValue("hud.zip")}, {"bytes", JsonValue(10)}, {"sha256", JsonValue(std::string(64, 'a'))}};
          recipe.insert_or_assign("optional_inputs", JsonObject{{"vanilla_ui_hud_3_2_archive", JsonValue(std::move(archive))}});
        }) {}

  // The source names an entry of the dumps folder and also decides source_kind: "game.3ds" gives
  // "rom", any other name "extracted_directory". The extra goes in just before the closing brace,
  // so it has to begin with a comma.
  std::string request(const std::string& source, const std::string& extra = "") const {
    return R"({"format": "ostrelin_kelvo_request_v1", "job": "install", "source": {"path": )" +
           quoted(kelvo_base::os::path_to_utf8(dumps / source)) + R"(}, "source_kind": )" +
           quoted(source == "game.3ds" ? "rom" : "extracted_directory") + R"(, "package_root": )" +
           quoted(kelvo_base::os::path_to_utf8(package.root)) + R"(, "data_root": )" +
           quoted(kelvo_base::os::path_to_utf8(data)) + extra + "}";
  }

  kelvo_core_test::JobRun install(const std::string& source, const std::string& extra = "") const {
    return kelvo_core_test::run_request(request(source, extra));
  }
};

// The "stage" events up to the activation, which is not these tests' concern.
std::vector<std::string> job_stages_before_activation(const kelvo_core_test::JobRun& run) {
  // Lists just the "stage" events, so further reports within a stage add nothing. The first
  // "activate" is kept and ends the list; the stages of the activation that follow it are dropped.
  std::vector<std::string> out;
  for (const auto& e : run.events) {
    if (member_text(e, "event") != "stage") continue;
    out.push_back(member_text(e, "stage"));
    if (out.back() == "activate") break;
  }
  return out;
}

// Both sources are installed into the same data folder, so the second pass replaces the title that
// the first one made active. The order matters: the language check below expects "game.3ds" to be
// the first installation.
TEST(InstallJob, InstallsThroughPublicStageEventsAndReportsConfigChanges) {
  InstallJobFixture f;
  for (const char* source : {"game.3ds", "extracted"}) {
    SCOPED_TRACE(source);
    // With the textures declined, the first event has to come from the pipeline's own preflight.
    auto run = f.install(source, R"(, "download_hd_textures": false, "game_language": "de")");
    ASSERT_EQ(run.final_kind(), "succeeded") << kelvo_base::legacy_json::dumps(run.final(), {});
    EXPECT_EQ(job_stages_before_activation(run),
              (std::vector<std::string>{"preflight", "extract", "verify", "prepare", "activate"}));
    const auto& first = run.events.front();
    EXPECT_EQ(member_text(first, "event"), "stage");
    EXPECT_EQ(member_text(first, "message"), "Checking the playable runtime and precompiled title catalog...");
    // A second preflight report (the Vulkan warning) is a "report" event of that stage.
    if (member_text(run.events[1], "stage") == "preflight") {
      EXPECT_EQ(member_text(run.events[1], "event"), "report");
    }
    // The activation's own stage words arrive as public stages; "ready" comes last.
    const auto& before_final = run.events[run.events.size() - 2];
    // The event at size - 2 is the last one before the final event.
    EXPECT_EQ(member_text(before_final, "event"), "stage");
    EXPECT_EQ(member_text(before_final, "stage"), "ready");
    for (const auto& e : run.events) {
      const std::string stage = member_text(e, "stage");
      if (!stage.empty()) {
        // A public stage maps to itself, so this fails for any internal word that slipped through:
        // "pipelines", for one, would map to "shaders".
        EXPECT_EQ(kelvo_core::jobs::public_stage(stage), stage);
      }
    }
    const JsonObject& result = run.result();
    EXPECT_EQ(*result.find("status")->as_string(), "ready");
    const JsonValue* changes = result.find("config_changes");
    // The list has to be there in both passes, also when the language file is not among the
    // changes.
    ASSERT_TRUE(changes && changes->as_array()) << kelvo_base::legacy_json::dumps(run.final(), {});
    bool language_reported = false;
    for (const auto& change : *changes->as_array())
      if (member_text(*change.as_object(), "file") == "config/game_language.json") language_reported = true;
    // The first install creates the language file; the second leaves it as it was.
    EXPECT_EQ(language_reported, std::string(source) == "game.3ds")
        << kelvo_base::legacy_json::dumps(*changes, {});
    EXPECT_FALSE(f.staging_left());
    // The active title's record is in place and no staging folder is left, so the installation was
    // finished and not merely prepared.
    EXPECT_TRUE(fs::is_regular_file(f.data / "active-title.json"));
    EXPECT_TRUE(fs::is_regular_file(f.data / "logs" / "kelvo.log"));
  }
}

// Polls the job by hand instead of using run_job, because the cancellation has to be sent while
// the job is running.
TEST(InstallJob, CancellingTheJobEndsItCancelledWithoutAStagingFolder) {
  InstallJobFixture f;
  auto job = kelvo_core::jobs::start(f.request("game.3ds", R"(, "download_hd_textures": false)"));
  ASSERT_TRUE(job.has_value()) << job.error().message;
  kelvo_core_test::JobRun run;
  for (;;) {
    // Waits a limited time, and an empty answer means that no event came meanwhile. The loop ends
    // just on a final event, so a slow stage is waited out.
    auto event = job->poll(250);
    if (!event) continue;
    run.events.push_back(*event->as_object());
    const std::string kind = member_text(run.events.back(), "event");
    // "extract" is past the preflight, so the job has begun its work on the dump. The loop keeps
    // reading afterwards: cancelling is a request, and the job itself has to answer with the final
    // event.
    if (kind == "stage" && member_text(run.events.back(), "stage") == "extract") job->cancel_token().cancel();
    if (kind == "succeeded" || kind == "failed" || kind == "cancelled") break;
  }
  // The job's thread must be done before the data folder is examined, or its cleanup could still
  // be under way.
  job->join();
  EXPECT_EQ(run.final_kind(), "cancelled") << kelvo_base::legacy_json::dumps(run.final(), {});
  EXPECT_FALSE(f.staging_left());
}

TEST(InstallJob, FailedHdDownloadIsReportedAndTheInstallGoesOn) {
  {
    // The recipes name the archive, nothing is stored and the pack is wanted, but this build's
    // catalogue names no address to fetch it from.
    InstallJobFixture f(true);
    // A null download_hd_textures is not a refusal of the textures: the download is still tried.
    auto run = f.install("extracted", R"(, "download_hd_textures": null)");
    ASSERT_GE(run.events.size(), 3u);
    EXPECT_EQ(member_text(run.events[0], "event"), "stage");
    EXPECT_EQ(member_text(run.events[0], "stage"), "preflight");
    EXPECT_EQ(member_text(run.events[0], "message"), "Downloading the HD textures...");
    // The failure arrives as a report within preflight and not as a final event, so the
    // installation can go on.
    EXPECT_EQ(member_text(run.events[1], "event"), "report");
    EXPECT_EQ(member_text(run.events[1], "stage"), "preflight");
    EXPECT_EQ(member_text(run.events[1], "message"),
              "HD texture download failed: no download source is configured The title is "
              "prepared with the native textures. Download the zip from the mod page and select it with \"Select "
              ".zip...\", then prepare and install again.");
    // The stage event of the download does not pass through the pipeline's mapper: the
    // pipeline's first report is another "stage" event.
    EXPECT_EQ(member_text(run.events[2], "event"), "stage");
    EXPECT_EQ(member_text(run.events[2], "stage"), "preflight");
    // The list reaches "activate", so the failed download did not cut the pipeline short.
    EXPECT_EQ(job_stages_before_activation(run).back(), "activate");
    EXPECT_EQ(run.final_kind(), "succeeded");
  }
  {
    // Recipes without the archive: no download step at all.
    InstallJobFixture f;
    // Leaves download_hd_textures out, so what suppresses the download step is the recipe and not
    // the request.
    auto run = f.install("extracted");
    EXPECT_EQ(member_text(run.events[0], "event"), "stage");
    EXPECT_EQ(member_text(run.events[0], "message"), "Checking the playable runtime and precompiled title catalog...");
  }
}

// The HD archive as its authors lay it out (one top folder holding the title's texture folder),
// and a catalogue entry naming exactly its members.
struct HdArchiveFixture {
  std::string zip;
  kelvo_mods::catalog::UiTexturePack pack;

  // Builds the archive and the catalogue entry from the same list of contents, so that sizes,
  // digests and paths agree by construction.
  HdArchiveFixture() {
    // Starts from the real entry to keep its other values, such as the archive folder, and
    // replaces the member list with the few small files made here.
    pack = kelvo_mods::catalog::UiTexturePack::vanilla_ui_hud(kelvo_mods::catalog::PublisherValues{});
    pack.members.clear();
    const std::vector<std::pair<std::string, std::string>> contents = {
        {"UI/tex1_512x256_1FAF9B5B2ADF6038_13_mip0.png", std::string(5000, 'a')},
        {"UI/GERMAN/tex1_x.png", "german"},
        {"UI/tex1_y.png", std::string(2 * 1024 * 1024, 'y')},
    };
    std::vector<kelvo_fixtures::zipfix::ZipMember> members;
    for (const auto& [path, content] : contents) {
      pack.members.push_back(kelvo_mods::catalog::Member::make(path, content.size(), sha256_hex(content)));
      kelvo_fixtures::zipfix::ZipMember m;
      // The entry's paths are relative to the title's texture folder, while the zip holds the full
      // path. "UI/tex1_y.png" is stored as the archive folder followed by
      // "/load/textures/0004000000033500/UI/tex1_y.png".
      m.name = pack.archive_folder + "/load/textures/0004000000033500/" + path;
      m.data = content;
      members.push_back(std::move(m));
    }
    // Puts the entry's members in path order, with "UI/GERMAN/tex1_x.png" first because "G" sorts
    // before "t". The zip keeps the order of the list above, so the two have to be matched by path
    // and not by position.
    std::sort(pack.members.begin(), pack.members.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    zip = kelvo_fixtures::zipfix::build_zip(members).bytes;
  }

  static std::string sha256_hex(const std::string& bytes) { return kelvo_base::hashing::sha256_hex(bytes); }
};

// Takes the archive the whole way: fetched over HTTPS from a local server, checked against the
// recipe's contract, stored, and then prepared as a texture pack.
TEST(InstallJob, HdTexturesAreDownloadedFromTheirSourceAndThePackPrepares) {
  HdArchiveFixture archive;
  auto server = kelvo_test::HttpsTestServer::start(archive.zip);
  if (!server) GTEST_SKIP() << "no host python3 and openssl: the loopback server cannot run";
  // The entry's one address is the loopback server, never reached through a proxy.
  archive.pack.downloads_ = {server->base() + "/ok"};
  kelvo_test::ScopedEnv env;
  env.set("no_proxy", "127.0.0.1,localhost").set("NO_PROXY", "127.0.0.1,localhost");

  // Size and digest come from the zip just built, so the contract in the recipe accepts exactly
  // what the server hands out.
  const std::string digest = HdArchiveFixture::sha256_hex(archive.zip);
  const std::uint64_t size = archive.zip.size();
  kelvo_test::InstallableSetup f([&](JsonObject& recipe) {
    JsonObject contract{{"name", JsonValue("hud.zip")}, {"bytes", JsonValue(size)}, {"sha256", JsonValue(digest)}};
    recipe.insert_or_assign("optional_inputs", JsonObject{{"vanilla_ui_hud_3_2_archive", JsonValue(std::move(contract))}});
  });
  const std::string request = R"({"format": "ostrelin_kelvo_request_v1", "job": "install", "source": {"path": )" +
                              quoted(kelvo_base::os::path_to_utf8(f.dumps / "extracted")) +
                              R"(}, "source_kind": "extracted_directory", "package_root": )" +
                              quoted(kelvo_base::os::path_to_utf8(f.package.root)) + R"(, "data_root": )" +
                              quoted(kelvo_base::os::path_to_utf8(f.data)) + "}";
  // Uses parse and not jobs::start, because the archive source has to be replaced between reading
  // the request and running the job.
  auto job = kelvo_core::jobs::InstallJob::parse(*kelvo_base::legacy_json::load_object(request));
  ASSERT_TRUE(job.has_value()) << job.error().message;
  // Supplies the entry with the local address, and a downloader given the test server's CA file so
  // that its certificate can be verified.
  job->hd_source = kelvo_core::jobs::HdArchiveSource{
      std::make_shared<const kelvo_mods::catalog::UiTexturePack>(archive.pack),
      std::make_shared<kelvo_mods::http::HttpsDownloader>(server->ca_file())};
  // The parsed job is moved into the closure and moved out again when it runs, which is why the
  // lambda is mutable and good for a single run.
  auto run = kelvo_core_test::run_job(kelvo_core::abi::Job::spawn_logged(
      std::nullopt, [job = std::move(*job)](const kelvo_core::abi::EventSink& sink,
                                            const kelvo_base::CancelToken& cancel) mutable {
        return kelvo_core::jobs::InstallJob::run(std::move(job), sink, cancel);
      }));
  ASSERT_EQ(run.final_kind(), "succeeded") << kelvo_base::legacy_json::dumps(run.final(), {});
  EXPECT_EQ(member_text(run.events[0], "message"), "Downloading the HD textures...");
  // Event 0 is the stage event, so the progress events begin at 1. After the loop, at stands on
  // the first event of another kind, which has to be the report that the archive is ready.
  std::size_t at = 1;
  std::uint64_t last_done = 0;
  for (; at < run.events.size() && member_text(run.events[at], "event") == "progress"; ++at) {
    EXPECT_EQ(member_text(run.events[at], "stage"), "preflight");
    // Overwritten on each pass, so what remains is the last count, and that has to be the full
    // size.
    last_done = *run.events[at].find("done")->as_u64();
    EXPECT_EQ(run.events[at].find("total")->as_u64(), size);
  }
  // At least one progress event was seen; with none, at would still be 1.
  EXPECT_GT(at, 1u);
  EXPECT_EQ(last_done, size);
  EXPECT_EQ(member_text(run.events[at], "event"), "report");
  EXPECT_EQ(member_text(run.events[at], "message"), "HD texture archive ready. It is applied by this installation.");
  // Stored under the name from the contract, not under the last part of the address, which is
  // "ok".
  EXPECT_EQ(kelvo_test::read_file(f.data / "downloads" / "hud.zip"), archive.zip);

  // The stored archive is the one the entry names: it prepares into the pack folder.
  const JsonValue recipes(*kelvo_base::fsutil::load_json_object(
      kelvo_catalog::recipes::default_recipes(f.package.root, f.package.root)));
  auto prepared = kelvo_mods::ui_pack::prepare_ui_texture_pack(f.package.root, f.data, recipes, archive.pack,
                                                               [](std::string_view, std::string_view) {}, {});
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  // Two layers: the outer result says that preparing did not fail, the inner one that there was a
  // pack to prepare.
  ASSERT_TRUE(prepared->has_value());
  // Read back from the same recipes the job used, so the status below judges the pack by the
  // installation's own contract.
  auto contract = kelvo_mods::archive::archive_contract(recipes, archive.pack);
  ASSERT_TRUE(contract.has_value() && contract->has_value());
  EXPECT_EQ(kelvo_mods::ui_pack::pack_status(f.package.root, f.data, *contract, archive.pack, {}),
            kelvo_mods::archive::StoredState::Ready);
}

// The download comes before the install's own refusal of a restore stopped half-way: the job
// refuses first, with the restore's error, and never opens the download nor writes anything.
TEST(InstallJob, AStoppedRestoreIsRefusedBeforeTheHdTexturesAreDownloaded) {
  // Stands in for the network. Opening it fails the test at once, whatever the job then does with
  // the error.
  struct NoDownload final : kelvo_mods::download::Downloader {
    std::expected<kelvo_mods::download::HttpResponse, kelvo_mods::download::HttpError> open(
        const kelvo_mods::download::HttpRequest&) override {
      ADD_FAILURE() << "the HD textures were downloaded";
      // ADD_FAILURE records the failure but does not leave the function, so an answer is still
      // needed; an error lets the job come to an end.
      return std::unexpected(kelvo_mods::download::HttpTransportError{"no network here"});
    }
  };
  HdArchiveFixture archive;
  // The entry needs an address: without one the job would report that no download source is
  // configured, and the downloader would stay untouched whether or not the restore was checked
  // first.
  archive.pack.downloads_ = {"https://127.0.0.1:9/hud.zip"};
  kelvo_test::InstallableSetup f([&](JsonObject& recipe) {
    JsonObject contract{{"name", JsonValue("hud.zip")},
                        {"bytes", JsonValue(static_cast<std::uint64_t>(archive.zip.size()))},
                        {"sha256", JsonValue(HdArchiveFixture::sha256_hex(archive.zip))}};
    recipe.insert_or_assign("optional_inputs", JsonObject{{"vanilla_ui_hud_3_2_archive", JsonValue(std::move(contract))}});
  });
  // A journal in the state "applying" marks a restore that was begun and not finished. It needs no
  // groups for the job to refuse.
  const fs::path journal = f.data / "backups" / "restore-20990101-000000" / "journal.json";
  // The comma expression creates the folder first and then yields the path as the argument, so the
  // folder exists by the time the file is written.
  kelvo_test::write_file((fs::create_directories(journal.parent_path()), journal),
                         R"({"format": "ostrelin_restore_journal_v1", "state": "applying", "groups": []})");
  // Taken once the journal is in place, so the journal belongs to the state that has to stay
  // unchanged.
  const std::string before = kelvo_test::kill_points::tree_sha256(f.data);
  // Asks for the textures explicitly, so that their absence cannot be put down to the request's
  // default.
  const std::string request = R"({"format": "ostrelin_kelvo_request_v1", "job": "install", "source": {"path": )" +
                              quoted(kelvo_base::os::path_to_utf8(f.dumps / "extracted")) +
                              R"(}, "source_kind": "extracted_directory", "download_hd_textures": true, )"
                              R"("package_root": )" +
                              quoted(kelvo_base::os::path_to_utf8(f.package.root)) + R"(, "data_root": )" +
                              quoted(kelvo_base::os::path_to_utf8(f.data)) + "}";
  auto job = kelvo_core::jobs::InstallJob::parse(*kelvo_base::legacy_json::load_object(request));
  ASSERT_TRUE(job.has_value()) << job.error().message;
  job->hd_source = kelvo_core::jobs::HdArchiveSource{
      std::make_shared<const kelvo_mods::catalog::UiTexturePack>(archive.pack), std::make_shared<NoDownload>()};
  auto run = kelvo_core_test::run_job(kelvo_core::abi::Job::spawn_logged(
      std::nullopt, [job = std::move(*job)](const kelvo_core::abi::EventSink& sink,
                                            const kelvo_base::CancelToken& cancel) mutable {
        return kelvo_core::jobs::InstallJob::run(std::move(job), sink, cancel);
      }));
  ASSERT_EQ(run.final_kind(), "failed");
  // The message names the journal's path, which shows which restore is waiting.
  EXPECT_EQ(run.error_message(),
            "An interrupted restore must be recovered first (" + kelvo_base::os::path_to_utf8(journal) + ")");
  EXPECT_EQ(kelvo_test::kill_points::tree_sha256(f.data), before);
}

// Mistakes in the request are refused by start with the operation RequestValidation. The last
// request is well formed but asks for something this host cannot do, and gets another kind of
// error.
TEST(InstallJob, RequestRefusals) {
  InstallJobFixture f;
  struct Case {
    std::string extra;
    std::string message;
  };
  // Left without its closing brace, which the loop adds after the row's extra. It names no
  // package_root or data_root, and each row still gets the message about its own member.
  const std::string base = R"({"format": "ostrelin_kelvo_request_v1", "job": "install", "source": {"path": "x.3ds"})";
  const std::vector<Case> cases = {
      {"", R"(source_kind must be "rom" or "extracted_directory")"},
      {R"(, "source_kind": "rom", "download_hd_textures": "no")", "download_hd_textures must be a boolean"},
      {R"(, "source_kind": "rom", "android": 1)", "android must be an object"},
      {R"(, "source_kind": "rom", "game_language": "")", "game_language must be a nonempty string"},
      {R"(, "source_kind": "rom", "hud_layout": "wide")", R"(hud_layout must be "keep" or "standard")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    auto job = kelvo_core::jobs::start(base + c.extra + "}");
    ASSERT_FALSE(job.has_value());
    EXPECT_EQ(job.error().message, c.message);
    EXPECT_EQ(job.error().operation, kelvo_base::ErrorOperation::RequestValidation);
  }
  // All three members are texts, so this passes the check that "android" is an object. The refusal
  // concerns the target, not the form: its kind is IncompatibleTarget and it carries no operation.
  auto android = kelvo_core::jobs::start(
      base + R"(, "source_kind": "rom", "android": {"native_library_dir": "a", "profile_root": "b", "cache_dir": "c"}})");
  ASSERT_FALSE(android.has_value());
  EXPECT_EQ(android.error().kind, kelvo_base::ErrorKind::IncompatibleTarget);
  EXPECT_FALSE(android.error().operation.has_value());
}

// Checks the mapping word by word first, and then how StageEvents uses it to choose between a
// stage event and a report.
TEST(InstallJob, PipelineStagesMapToPublicStages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"preflight", "preflight"}, {"adapt", "adapt"},         {"ready", "ready"},    {"shaders", "shaders"},
      {"pipelines", "shaders"},   {"interior-sun", "shaders"}, {"lights", "assets"}, {"Prepare", "assets"},
  };
  // "lights" has no public stage of its own and falls to "assets". So does "Prepare": the capital
  // keeps it from being taken for the public stage "prepare".
  for (const auto& [stage, mapped] : cases) EXPECT_EQ(kelvo_core::jobs::public_stage(stage), mapped) << stage;

  // A run of reports: a stage event each time the public stage changes, reports otherwise.
  auto job = kelvo_core::abi::Job::spawn_logged(
      std::nullopt, [](const kelvo_core::abi::EventSink& sink, const kelvo_base::CancelToken&) -> kelvo_base::Result<JsonValue> {
        // Lives for the whole run of reports, because it has to remember the last public stage to
        // tell a change from a repetition.
        kelvo_core::jobs::StageEvents events(sink);
        for (const char* stage : {"shaders", "pipelines", "interior-sun", "lights", "water", "activate"})
          events.report(stage, std::string(stage) + "...");
        return JsonValue();
      });
  auto run = kelvo_core_test::run_job(std::move(job));
  std::vector<std::string> seen;
  // Leaves out the final event. Writing i + 1 < size, and not i < size - 1, keeps an empty list
  // from wrapping round to a huge unsigned number.
  for (std::size_t i = 0; i + 1 < run.events.size(); ++i)
    seen.push_back(member_text(run.events[i], "event") + " " + member_text(run.events[i], "stage") + " " +
                   member_text(run.events[i], "message"));
  // The stage is the public one, while the message keeps the pipeline's word. "pipelines" and
  // "interior-sun" both map to "shaders", the stage already announced, so they are reports;
  // "lights" changes it to "assets" and opens a stage, "water" stays within it, and "activate"
  // opens the next.
  EXPECT_EQ(seen, (std::vector<std::string>{"stage shaders shaders...", "report shaders pipelines...",
                                            "report shaders interior-sun...", "stage assets lights...",
                                            "report assets water...", "stage activate activate..."}));
}

}  // namespace
