// The HTTPS transport against a loopback server (tests/support/https_test_server.py) whose
// certificate comes from an authority made for this run and trusted only by these tests.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "kelvo_base/os/environment.hpp"
#include "kelvo_mods/catalog.hpp"
#include "kelvo_mods/download.hpp"
#include "kelvo_mods/http.hpp"
#include "mods_test_support.hpp"
#include "support/build_tree.hpp"
#include "support/child_process.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_base::ErrorKind;
using kelvo_mods::download::HttpRequest;
using kelvo_mods::http::HttpsDownloader;
using kelvo_mods_test::names_in;
using kelvo_test::read_file;
using kelvo_test::TempDir;

#ifdef _WIN32
constexpr bool kHttpsTransportBuilt = false;
#else
constexpr bool kHttpsTransportBuilt = true;
#endif

std::optional<fs::path> https_test_find_program(const std::string& name) {
  const auto path = kelvo_base::os::environment_variable("PATH");
  if (!path) return std::nullopt;
  std::size_t start = 0;
  while (start <= path->size()) {
    const std::size_t end = std::min(path->find(':', start), path->size());
    const fs::path candidate = fs::path(path->substr(start, end - start)) / name;
    std::error_code ec;
    if (end > start && fs::is_regular_file(candidate, ec)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// 3 MiB and a little more, so that a transfer takes several reads.
std::string https_test_body() {
  std::string body(3 * 1024 * 1024 + 123, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return body;
}

class HttpsDownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!kHttpsTransportBuilt) return;
    const auto python = https_test_find_program("python3");
    const auto openssl = https_test_find_program("openssl");
    if (!python || !openssl) return;
    dir_ = new TempDir();
    const fs::path d = dir_->path();
    auto run = [&](const std::vector<std::string>& args) {
      const auto r = kelvo_test::run_program(*openssl, args);
      if (r.status != 0) throw std::runtime_error("openssl failed: " + r.err);
    };
    const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    run(with({"req", "-x509"}, with(ec_key, {"-keyout", (d / "ca.key").string(), "-out", (d / "ca.pem").string(),
                                             "-days", "2", "-subj", "/CN=Kelvo Test Authority"})));
    run(with({"req"}, with(ec_key, {"-keyout", (d / "server.key").string(), "-out", (d / "server.csr").string(),
                                    "-subj", "/CN=127.0.0.1"})));
    kelvo_test::write_file(d / "ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    run({"x509", "-req", "-in", (d / "server.csr").string(), "-CA", (d / "ca.pem").string(), "-CAkey",
         (d / "ca.key").string(), "-CAcreateserial", "-out", (d / "server.pem").string(), "-days", "2", "-extfile",
         (d / "ext.cnf").string()});
    kelvo_test::write_file(d / "body.bin", https_test_body());
    server_ = new kelvo_test::ChildProcess(kelvo_test::ChildProcess::start(
        *python, {kelvo_test::source_dir() + "/tests/support/https_test_server.py", "--cert", (d / "server.pem").string(),
                  "--key", (d / "server.key").string(), "--body", (d / "body.bin").string()}));
    const std::string line = server_->read_line();
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("the test server did not start: " + line);
    base_ = "https://127.0.0.1:" + line.substr(5);
  }
  static void TearDownTestSuite() {
    delete server_;  // ends its input, so it stops
    server_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (!kHttpsTransportBuilt) GTEST_SKIP() << "the WinHTTP transport is not built yet: downloads are refused there";
    if (!server_) GTEST_SKIP() << "python3 or openssl is not installed: the loopback HTTPS server cannot run";
    // The loopback server is never reached through a proxy the machine may name.
    env_.set("no_proxy", "127.0.0.1,localhost").set("NO_PROXY", "127.0.0.1,localhost");
  }

  HttpsDownloader trusting() const { return HttpsDownloader(dir_->path() / "ca.pem"); }

  kelvo_base::Result<fs::path> download(const std::vector<std::string>& paths, std::vector<std::string>* messages = nullptr,
                                        const kelvo_base::CancelToken& cancel = kelvo_base::CancelToken()) {
    std::vector<std::string> urls;
    for (const auto& p : paths) urls.push_back(p.rfind("http", 0) == 0 ? p : base_ + p);
    auto downloader = trusting();
    return kelvo_mods::download::download_archive(
        data_, mod_, contract_, urls, downloader, [&](std::uint64_t, std::uint64_t) { cancel_on_progress(cancel); },
        [&](const std::string& m) { if (messages) messages->push_back(m); }, cancel);
  }
  void cancel_on_progress(const kelvo_base::CancelToken& cancel) {
    if (cancel_at_progress_) cancel.cancel();
  }
  std::vector<std::string> downloads() const { return names_in(data_ / "downloads"); }

  static inline TempDir* dir_ = nullptr;
  static inline kelvo_test::ChildProcess* server_ = nullptr;
  static inline std::string base_;
  kelvo_test::ScopedEnv env_;
  TempDir work_;
  fs::path data_ = work_ / "data";
  kelvo_mods::catalog::RomFsMod mod_ = kelvo_mods_test::small_mod({{"a.bin", "a"}});
  kelvo_mods::archive::ArchiveContract contract_ = kelvo_mods_test::contract_for(mod_, "mod.zip", https_test_body());
  bool cancel_at_progress_ = false;
};

TEST_F(HttpsDownloadTest, StoresTheBodyDirectlyAndAfterAnHttpsRedirect) {
  for (const std::string path : {"/ok", "/redirect-ok"}) {
    SCOPED_TRACE(path);
    auto r = download({path});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_file(*r), https_test_body());
    EXPECT_EQ(downloads(), std::vector<std::string>{"mod.zip"});
    fs::remove(*r);
  }
}

TEST_F(HttpsDownloadTest, SendsTheUserAgentAndReportsTheFinalAddress) {
  auto downloader = trusting();
  HttpRequest request;
  request.url = base_ + "/redirect-ok";
  auto opened = downloader.open(request);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->url, base_ + "/ok");
  request.url = base_ + "/ua";
  request.user_agent = "OstrelinKelvo";
  opened = downloader.open(request);
  ASSERT_TRUE(opened);
  char buffer[64] = {};
  auto got = opened->body->read(buffer, sizeof buffer);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buffer, *got), "OstrelinKelvo");
}

TEST_F(HttpsDownloadTest, EveryFailingSourceLeavesNoFileBehind) {
  struct Case {
    std::string path;
    ErrorKind kind;
    std::string message_start;
  };
  const std::string not_it = "the file is not the " + mod_.title() + " " + mod_.version() + " archive";
  const Case cases[] = {
      {"/big", ErrorKind::ArtifactIntegrity, "the file is larger than " + mod_.title()},
      {"/bad", ErrorKind::ArtifactIntegrity, not_it},
      {"/redirect-http", ErrorKind::InvalidInput, "Download redirected to an insecure URL"},
      {"/loop", ErrorKind::PreparationFailed, ""},
      {"/cut", ErrorKind::PreparationFailed, "Download failed: "},
      {"/missing", ErrorKind::PreparationFailed, "HTTP Error 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = download({c.path});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    EXPECT_EQ(r.error().message.rfind(base_ + c.path + ": " + c.message_start, 0), 0u) << r.error().message;
    EXPECT_TRUE(downloads().empty());
  }
}

TEST_F(HttpsDownloadTest, AllSourcesFailingAreSummedUpAndReportedInTurn) {
  std::vector<std::string> messages;
  auto r = download({"/missing", "http://127.0.0.1:1/ok", "/redirect-http"}, &messages);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, base_ + "/missing: HTTP Error 404; http://127.0.0.1:1/ok: Download URL is not HTTPS; " +
                                   base_ + "/redirect-http: Download redirected to an insecure URL");
  EXPECT_EQ(r.error().kind, ErrorKind::PreparationFailed);
  EXPECT_EQ(messages.size(), 2u);
  EXPECT_TRUE(downloads().empty());
}

TEST_F(HttpsDownloadTest, CancellingStopsTheTransfer) {
  cancel_at_progress_ = true;
  std::vector<std::string> messages;
  auto r = download({"/ok", "/ok"}, &messages);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(downloads().empty());
}

TEST_F(HttpsDownloadTest, AStalledServerTimesOut) {
  auto downloader = trusting();
  HttpRequest request;
  request.url = base_ + "/stall";
  request.timeout = std::chrono::seconds(1);
  const auto started = std::chrono::steady_clock::now();
  auto opened = downloader.open(request);
  std::string failure;
  if (!opened) {
    failure = kelvo_mods::download::http_error_message(opened.error());
  } else {
    std::vector<char> buffer(65536);
    for (;;) {
      auto got = opened->body->read(buffer.data(), buffer.size());
      if (!got) {
        failure = got.error().text;
        break;
      }
      ASSERT_NE(*got, 0u) << "the stalled body ended as if complete";
    }
  }
  EXPECT_FALSE(failure.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(HttpsDownloadTest, AServerTheSystemStoreDoesNotTrustIsRefused) {
  // Without the test authority, the loopback certificate must not pass.
  kelvo_test::ScopedEnv no_bundle;
  no_bundle.unset("CURL_CA_BUNDLE").unset("SSL_CERT_FILE").unset("SSL_CERT_DIR");
  HttpsDownloader system_store;
  HttpRequest request;
  request.url = base_ + "/ok";
  auto opened = system_store.open(request);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(std::holds_alternative<kelvo_mods::download::HttpTransportError>(opened.error()));
}

}  // namespace
