#include "kelvo_mods/download.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "kelvo_base/os/files.hpp"
#include "kelvo_mods/catalog.hpp"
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
using kelvo_test::read_file;
using kelvo_test::TempDir;

// What the fake transport does for one address.
struct FakeSource {
  std::optional<HttpError> error;       // open fails with this
  std::optional<std::string> final_url;  // where the response claims to come from; default the address
  std::string body;
  std::size_t chunk = 3;                 // the body is handed over in pieces of this size
  bool interrupt_first_read = false;     // the first read reports an interruption
  std::optional<std::size_t> fail_after;  // reads after this many bytes fail
  std::function<void()> after_first_chunk;
};

FakeSource serving(std::string body, std::size_t chunk = 3) {
  FakeSource s;
  s.body = std::move(body);
  s.chunk = chunk;
  return s;
}
FakeSource failing(HttpError error) {
  FakeSource s;
  s.error = std::move(error);
  return s;
}
FakeSource landing_on(std::string final_url, std::string body) {
  FakeSource s = serving(std::move(body));
  s.final_url = std::move(final_url);
  return s;
}
FakeSource cut_after(std::string body, std::size_t bytes) {
  FakeSource s = serving(std::move(body));
  s.fail_after = bytes;
  return s;
}

class FakeBody final : public kelvo_base::hashing::ByteReader {
 public:
  explicit FakeBody(const FakeSource& source) : source_(source) {}
  kelvo_base::os::OsResult<std::size_t> read(void* buffer, std::size_t size) override {
    if (source_.interrupt_first_read && !interrupted_) {
      interrupted_ = true;
      return std::unexpected(kelvo_base::os::OsError::custom(kelvo_base::os::IoClass::Interrupted, "interrupted"));
    }
    if (source_.fail_after && offset_ >= *source_.fail_after) {
      return std::unexpected(kelvo_base::os::OsError::custom(kelvo_base::os::IoClass::Other, "connection reset"));
    }
    const std::size_t n = std::min({size, source_.chunk, source_.body.size() - offset_});
    std::memcpy(buffer, source_.body.data() + offset_, n);
    offset_ += n;
    if (offset_ == n && n > 0 && source_.after_first_chunk) source_.after_first_chunk();
    return n;
  }

 private:
  const FakeSource& source_;
  bool interrupted_ = false;
  std::size_t offset_ = 0;
};

class FakeDownloader final : public kelvo_mods::download::Downloader {
 public:
  std::map<std::string, FakeSource> sources;
  std::vector<HttpRequest> requests;

  std::expected<HttpResponse, HttpError> open(const HttpRequest& request) override {
    requests.push_back(request);
    auto it = sources.find(request.url);
    if (it == sources.end()) return std::unexpected(HttpError(HttpTransportError{"unknown address"}));
    if (it->second.error) return std::unexpected(*it->second.error);
    HttpResponse response;
    response.url = it->second.final_url.value_or(request.url);
    response.body = std::make_unique<FakeBody>(it->second);
    return response;
  }
};

const std::string kBody = "the original archive bytes, in several chunks";

struct DownloadRun {
  kelvo_base::Result<fs::path> result;
  std::vector<std::string> messages;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

class DownloadTest : public ::testing::Test {
 protected:
  kelvo_mods::catalog::RomFsMod mod = kelvo_mods_test::small_mod({{"a.bin", "a"}});
  kelvo_mods::archive::ArchiveContract contract = contract_for(mod, "mod.7z", kBody);
  TempDir dir;
  fs::path data = dir / "data";
  FakeDownloader fake;
  kelvo_base::CancelToken cancel;

  DownloadRun run(const std::vector<std::string>& sources) {
    DownloadRun r{kelvo_base::fail(kelvo_base::KelvoError::internal("not run")), {}, {}};
    r.result = download_archive(
        data, mod, contract, sources, fake,
        [&](std::uint64_t done, std::uint64_t total) { r.progress.emplace_back(done, total); },
        [&](const std::string& text) { r.messages.push_back(text); }, cancel);
    return r;
  }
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
  fake.sources["https://a.example/mod.7z"].chunk = 10;
  fake.sources["https://a.example/mod.7z"].interrupt_first_read = true;
  auto r = run({"https://a.example/mod.7z"});
  ASSERT_TRUE(r.result) << r.result.error().message;
  EXPECT_EQ(*r.result, data / "downloads" / "mod.7z");
  EXPECT_EQ(read_file(*r.result), kBody);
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
  other[5] ^= 1;
  struct Case {
    std::string name;
    std::string address;
    FakeSource source;
    ErrorKind kind;
    std::string message;
  };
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
    kelvo_mods_test::put_file(data / "downloads" / "mod.7z", "earlier copy");
    fake.sources.clear();
    fake.sources[c.address] = c.source;
    auto r = run({c.address});
    ASSERT_FALSE(r.result);
    const auto& e = r.result.error();
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.message.rfind(c.address + ": " + c.message, 0), 0u) << e.message;
    EXPECT_EQ(e.subject, kelvo_base::Subject::OptionalEnhancement);
    EXPECT_EQ(e.operation, kelvo_base::ErrorOperation::OptionalDownload);
    EXPECT_FALSE(e.stage);
    EXPECT_TRUE(e.paths.empty());
    EXPECT_TRUE(r.messages.empty());
    EXPECT_EQ(names_in(data / "downloads"), std::vector<std::string>{"mod.7z"});
    EXPECT_EQ(read_file(data / "downloads" / "mod.7z"), "earlier copy");
  }
}

TEST_F(DownloadTest, TheChunkThatPassesTheSizeIsNotWritten) {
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
  EXPECT_EQ(r.messages,
            std::vector<std::string>{"Download from https://a.example/ failed (HTTP Error 404); trying the next source..."});
}

TEST_F(DownloadTest, AllSourcesFailingGiveOneCombinedError) {
  {
    SCOPED_TRACE("different kinds");
    fake.sources["https://a.example/"] = failing(HttpStatusError{404, ""});
    auto r = run({"https://a.example/", "http://b.example/"});
    ASSERT_FALSE(r.result);
    const auto& e = r.result.error();
    EXPECT_EQ(e.message, "https://a.example/: HTTP Error 404; http://b.example/: Download URL is not HTTPS");
    EXPECT_EQ(e.kind, ErrorKind::PreparationFailed);
    EXPECT_EQ(e.subject, kelvo_base::Subject::OptionalEnhancement);
    EXPECT_EQ(e.operation, kelvo_base::ErrorOperation::OptionalDownload);
    EXPECT_FALSE(e.reason);
    EXPECT_FALSE(e.os_code);
    EXPECT_EQ(r.messages.size(), 1u);
  }
  {
    SCOPED_TRACE("one kind");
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
  fake.sources["https://a.example/"].after_first_chunk = [&] { cancel.cancel(); };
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
  EXPECT_EQ(r.result.error().message, "no download source is configured");
  EXPECT_EQ(r.result.error().kind, ErrorKind::PreparationFailed);
  EXPECT_EQ(r.result.error().operation, kelvo_base::ErrorOperation::OptionalDownload);
}

}  // namespace
