/*
 * Runs download_archive against a fake downloader, so no network is involved. A test assigns a
 * behaviour to each address, calls run() with a list of sources, and then looks at the result, the
 * progress, the messages and what is left in the downloads folder. Sources are tried in order
 * until one gives a body with the size and digest of the contract; otherwise their errors are
 * combined. A failed or cancelled run must leave no partial file and must not touch a copy stored
 * earlier.
 */
#include "kelvo_mods/download.hpp"

#include <gtest/gtest.h>


#include "kelvo_base/os/files.hpp"
#include "kelvo_mods/catalog.hpp"
#include "fake_downloader.hpp"
#include "mods_test_support.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_base::ErrorKind;
using kelvo_mods::download::download_archive;
using kelvo_mods::download::HttpError;
using kelvo_mods::download::HttpInsecureRedirect;
using kelvo_mods::download::HttpRequest;
using kelvo_mods::download::HttpResponse;
using kelvo_mods::download::HttpStatusError;
using kelvo_mods::download::HttpTransportError;
using kelvo_mods::download::insecure_url;
using kelvo_mods_test::contract_for;
using kelvo_mods_test::names_in;
using kelvo_mods_test::cut_after;
using kelvo_mods_test::failing;
using kelvo_mods_test::FakeDownloader;
using kelvo_mods_test::FakeSource;
using kelvo_mods_test::landing_on;
using kelvo_mods_test::serving;
using kelvo_test::read_file;
using kelvo_test::TempDir;

// 45 bytes long; the chunk and size figures in the tests below follow from that.
const std::string kBody = "the original archive bytes, in several chunks";

// What one call gave back, together with everything it passed to its two callbacks, in order.
struct DownloadRun {
  kelvo_base::Result<fs::path> result;
  std::vector<std::string> messages;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

// Members are initialised in the order they are declared, so mod must stay above contract, and dir
// above data, because the later ones are built from the earlier.
class DownloadTest : public ::testing::Test {
 protected:
  kelvo_mods::catalog::RomFsMod mod = kelvo_mods_test::small_mod({{"a.bin", "a"}});
  kelvo_mods::archive::ArchiveContract contract = contract_for(mod, "mod.7z", kBody);
  TempDir dir;
  fs::path data = dir / "data";
  FakeDownloader fake;
  kelvo_base::CancelToken cancel;

  DownloadRun run(const std::vector<std::string>& sources) {
    // Starts as a failure, so a result that was never filled in cannot pass for a success.
    DownloadRun r{kelvo_base::fail(kelvo_base::KelvoError::internal("not run")), {}, {}};
    // The callbacks write to the local r by reference, so they may be called only while this
    // function is running.
    r.result = download_archive(
        data, mod, contract, sources, fake,
        [&](std::uint64_t done, std::uint64_t total) { r.progress.emplace_back(done, total); },
        [&](const std::string& text) { r.messages.push_back(text); }, cancel);
    return r;
  }
  // Expected for a body of the wrong content or one that is too short; larger() is for one that
  // runs past the size in the contract.
  std::string not_the_archive() const { return "the file is not the " + mod.title() + " " + mod.version() + " archive"; }
  std::string larger() const {
    return "the file is larger than " + mod.title() + " " + mod.version() + ": the source may offer another release";
  }
};

TEST(InsecureUrl, OnlyAnHttpsSchemeInAnyCaseIsSecure) {
  const std::pair<std::string, bool> cases[] = {
      {"https://example.org/a.zip", false}, {"HTTPS://EXAMPLE.ORG/", false}, {"HtTpS://x", false},
      {"https://", false},                  {"http://example.org/a.zip", true}, {"https:/", true},
      {"", true},                           {"ftp://example.org/", true},       {" https://example.org/", true},
      // The ninth byte continues a character instead of starting one.
      {std::string("https://") + "\x80" + "x", true},
      {std::string("https://") + "\xc3\xa9", false},
  };
  for (const auto& [url, insecure] : cases) EXPECT_EQ(insecure_url(url), insecure) << url;
}

TEST_F(DownloadTest, StoresAMatchingBodyWithProgressAndTheFixedRequest) {
  // A redirect to another HTTPS address is fine.
  fake.sources["https://a.example/mod.7z"] = landing_on("HTTPS://cdn.example/mod.7z", kBody);
  // Indexing the same address again changes the source set above. Chunks of 10 split the 45 bytes
  // into 10, 20, 30, 40 and 45 done, hence five progress reports.
  fake.sources["https://a.example/mod.7z"].chunk = 10;
  // Even with this set, the body must arrive whole, from a single request and without a message.
  fake.sources["https://a.example/mod.7z"].interrupt_first_read = true;
  auto r = run({"https://a.example/mod.7z"});
  ASSERT_TRUE(r.result) << r.result.error().message;
  EXPECT_EQ(*r.result, data / "downloads" / "mod.7z");
  EXPECT_EQ(read_file(*r.result), kBody);
  // The final name is the sole entry, so no temporary file stays behind.
  EXPECT_EQ(names_in(data / "downloads"), std::vector<std::string>{"mod.7z"});
  ASSERT_EQ(r.progress.size(), 5u);
  EXPECT_EQ(r.progress.front(), (std::pair<std::uint64_t, std::uint64_t>{10, kBody.size()}));
  EXPECT_EQ(r.progress.back(), (std::pair<std::uint64_t, std::uint64_t>{kBody.size(), kBody.size()}));
  EXPECT_TRUE(r.messages.empty());
  ASSERT_EQ(fake.requests.size(), 1u);
  EXPECT_EQ(fake.requests[0].user_agent, "OstrelinKelvo");
  EXPECT_EQ(fake.requests[0].timeout, std::chrono::seconds(60));
  EXPECT_FALSE(fake.requests[0].deadline);
}

TEST_F(DownloadTest, EachFailureOfASingleSourceLeavesNothingAndKeepsTheStoredCopy) {
  const std::string url = "https://a.example/mod.7z";
  std::string other = kBody;
  // Flips one bit and keeps the length, so the size cannot give the change away and the digest has
  // to.
  other[5] ^= 1;
  // address is both the key the fake serves under and the start of the expected error message.
  struct Case {
    std::string name;
    std::string address;
    FakeSource source;
    ErrorKind kind;
    std::string message;
  };
  // The first row would serve the right body, so nothing but its address can make it fail. The two
  // body rows around the limit are one byte short, which is a wrong archive, and one byte long,
  // which is a larger one.
  const Case cases[] = {
      {"plain http", "http://a.example/mod.7z", serving(kBody), ErrorKind::InvalidInput, "Download URL is not HTTPS"},
      {"landed on http", url, landing_on("http://b.example/mod.7z", kBody), ErrorKind::InvalidInput,
       "Download redirected to an insecure URL"},
      {"refused hop", url, failing(HttpInsecureRedirect{"http://b.example/"}), ErrorKind::InvalidInput,
       "Download redirected to an insecure URL"},
      {"status", url, failing(HttpStatusError{404, ""}), ErrorKind::PreparationFailed, "HTTP Error 404"},
      {"status detail", url, failing(HttpStatusError{503, "busy"}), ErrorKind::PreparationFailed,
       "HTTP Error 503: busy"},
      {"transport", url, failing(HttpTransportError{"Could not resolve host"}),
       ErrorKind::PreparationFailed, "Could not resolve host"},
      {"other digest", url, serving(other), ErrorKind::ArtifactIntegrity, not_the_archive()},
      {"shorter", url, serving(kBody.substr(0, kBody.size() - 1)), ErrorKind::ArtifactIntegrity, not_the_archive()},
      {"one byte more", url, serving(kBody + "x"), ErrorKind::ArtifactIntegrity, larger()},
      {"cut", url, cut_after(kBody, 9), ErrorKind::PreparationFailed, "Download failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for each case, so every failure is tested with an earlier copy in place under
    // the same name.
    kelvo_mods_test::put_file(data / "downloads" / "mod.7z", "earlier copy");
    fake.sources.clear();
    fake.sources[c.address] = c.source;
    auto r = run({c.address});
    ASSERT_FALSE(r.result);
    const auto& e = r.result.error();
    EXPECT_EQ(e.kind, c.kind);
    // Compares the start alone, which leaves room for detail after the expected text.
    EXPECT_EQ(e.message.rfind(c.address + ": " + c.message, 0), 0u) << e.message;
    EXPECT_EQ(e.subject, kelvo_base::Subject::OptionalEnhancement);
    EXPECT_EQ(e.operation, kelvo_base::ErrorOperation::OptionalDownload);
    EXPECT_FALSE(e.stage);
    EXPECT_TRUE(e.paths.empty());
    // The message announces a move to the next source, and with a single source there is none.
    EXPECT_TRUE(r.messages.empty());
    EXPECT_EQ(names_in(data / "downloads"), std::vector<std::string>{"mod.7z"});
    EXPECT_EQ(read_file(data / "downloads" / "mod.7z"), "earlier copy");
  }
}

TEST_F(DownloadTest, TheChunkThatPassesTheSizeIsNotWritten) {
  // 49 bytes in chunks of 47: the very first chunk already passes the 45 allowed, so there is no
  // earlier progress to report.
  fake.sources["https://a.example/"] = serving(kBody + "more", kBody.size() + 2);
  auto r = run({"https://a.example/"});
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message, "https://a.example/: " + larger());
  // Refused before it was written or reported.
  EXPECT_TRUE(r.progress.empty());
  EXPECT_TRUE(names_in(data / "downloads").empty());
}

TEST_F(DownloadTest, AFailedSourceIsReportedOnceAndTheNextOneServes) {
  fake.sources["https://a.example/"] = failing(HttpStatusError{404, ""});
  fake.sources["https://b.example/"] = serving(kBody);
  auto r = run({"https://a.example/", "https://b.example/"});
  ASSERT_TRUE(r.result) << r.result.error().message;
  EXPECT_EQ(read_file(*r.result), kBody);
  // One message for the one failure, with the reason in brackets. The source that works adds none.
  EXPECT_EQ(r.messages,
            std::vector<std::string>{"Download from https://a.example/ failed (HTTP Error 404); trying the next source..."});
}

TEST_F(DownloadTest, AllSourcesFailingGiveOneCombinedError) {
  {
    SCOPED_TRACE("different kinds");
    fake.sources["https://a.example/"] = failing(HttpStatusError{404, ""});
    // The second address is not set up in the fake; it is refused for its scheme.
    auto r = run({"https://a.example/", "http://b.example/"});
    ASSERT_FALSE(r.result);
    const auto& e = r.result.error();
    EXPECT_EQ(e.message, "https://a.example/: HTTP Error 404; http://b.example/: Download URL is not HTTPS");
    // The two failures have different kinds, so the combined error takes the general one. The
    // block below shows that a kind shared by both is kept.
    EXPECT_EQ(e.kind, ErrorKind::PreparationFailed);
    EXPECT_EQ(e.subject, kelvo_base::Subject::OptionalEnhancement);
    EXPECT_EQ(e.operation, kelvo_base::ErrorOperation::OptionalDownload);
    EXPECT_FALSE(e.reason);
    EXPECT_FALSE(e.os_code);
    // Two failures but one message, because after the last source there is no next one to
    // announce.
    EXPECT_EQ(r.messages.size(), 1u);
  }
  {
    SCOPED_TRACE("one kind");
    // The fixture is shared by both blocks, so this replaces the 404 set for the same address
    // above.
    fake.sources["https://a.example/"] = serving("short");
    fake.sources["https://b.example/"] = serving(kBody + kBody);
    auto r = run({"https://a.example/", "https://b.example/"});
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().kind, ErrorKind::ArtifactIntegrity);
    EXPECT_EQ(r.result.error().message,
              "https://a.example/: " + not_the_archive() + "; https://b.example/: " + larger());
    EXPECT_TRUE(names_in(data / "downloads").empty());
  }
}

TEST_F(DownloadTest, CancellingStopsAtTheNextChunkWithoutTryingOthers) {
  fake.sources["https://a.example/"] = serving(kBody);
  // Cancels from within the transfer, after the first chunk has been handed over, so the check
  // between chunks is what must notice it.
  fake.sources["https://a.example/"].after_first_chunk = [&] { cancel.cancel(); };
  // This source would succeed, so a run that treated cancelling as an ordinary failure would end
  // with a stored file and a second request.
  fake.sources["https://b.example/"] = serving(kBody);
  auto r = run({"https://a.example/", "https://b.example/"});
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().kind, ErrorKind::Cancelled);
  EXPECT_TRUE(r.messages.empty());
  EXPECT_EQ(fake.requests.size(), 1u);
  EXPECT_TRUE(names_in(data / "downloads").empty());
}

TEST_F(DownloadTest, NoSourceIsAnError) {
  auto r = run({});
  ASSERT_FALSE(r.result);
  // No address was tried, so the message has no address in front of it, unlike the other failures.
  EXPECT_EQ(r.result.error().message, "no download source is configured");
  EXPECT_EQ(r.result.error().kind, ErrorKind::PreparationFailed);
  EXPECT_EQ(r.result.error().operation, kelvo_base::ErrorOperation::OptionalDownload);
}

}  // namespace
