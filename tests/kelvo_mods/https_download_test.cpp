// The HTTPS transport against a loopback server (tests/support/https_test_server.py) whose
// certificate comes from an authority made for this run and trusted only by these tests.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_mods/catalog.hpp"
#include "kelvo_mods/download.hpp"
#include "kelvo_mods/http.hpp"
#include "mods_test_support.hpp"
#include "support/build_tree.hpp"
#include "support/child_process.hpp"
#include "support/https_server.hpp"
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

// 3 MiB and a little more, so that a transfer takes several reads.
std::string https_test_body() {
  // The length is 3145851 bytes, which is 768 blocks of 4096 plus 123, so a reader that handles
  // nothing but full buffers would lose the tail.
  std::string body(3 * 1024 * 1024 + 123, '\0');
  // The i / 251 term keeps the pattern from repeating every 256 bytes: index 0 gives 0, while
  // index 256 gives (1792 + 1) & 0xff = 1. A dropped, doubled or swapped block therefore changes
  // the content and not just the length.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return body;
}

// A fetch with only the given proxy variables set.
struct HttpsProxyCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> env;
  // True means that the fetch must add one CONNECT line to the proxy's log, false that the log
  // must stay as it was.
  bool through_proxy;
  // Independent of through_proxy: a request the proxy turns away neither succeeds nor counts as a
  // tunnel.
  bool succeeds;
};

// One server serves the whole suite, while each test gets its own work folder, environment
// settings and contract. Tests may change those freely, but whatever the server's folder collects,
// such as the proxy log, carries over from one test to the next.
class HttpsDownloadTest : public ::testing::Test {
 protected:
  // release() hands ownership to the raw static pointer, which TearDownTestSuite deletes. A null
  // result is kept as it is and makes SetUp skip every test.
  static void SetUpTestSuite() { server_ = kelvo_test::HttpsTestServer::start(https_test_body()).release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // A skip in SetUp keeps the test body from running, which is why the bodies and helpers use
    // server_ without checking it.
    if (!server_) GTEST_SKIP() << "no host python3 and openssl (Linux, or Wine's host): the loopback server cannot run";
    // The loopback server is never reached through a proxy the machine may name.
    env_.set("no_proxy", "127.0.0.1,localhost").set("NO_PROXY", "127.0.0.1,localhost");
  }

  HttpsDownloader trusting() const { return HttpsDownloader(server_->folder() / "ca.pem"); }

  // Each case fetches a body on a connection the server then closes (so no tunnel is reused)
  // with only the case's proxy variables set, and checks whether a tunnel was opened for it.
  void run_proxy_cases(const std::vector<HttpsProxyCase>& cases);

  // Runs download_archive over the given sources in order. A caller that passes no messages vector
  // has the messages dropped, and the default token is a temporary that lives until the call has
  // returned.
  kelvo_base::Result<fs::path> download(const std::vector<std::string>& paths, std::vector<std::string>* messages = nullptr,
                                        const kelvo_base::CancelToken& cancel = kelvo_base::CancelToken()) {
    std::vector<std::string> urls;
    for (const auto& p : paths) urls.push_back(p.rfind("http", 0) == 0 ? p : server_->base() + p);
    auto downloader = trusting();
    return kelvo_mods::download::download_archive(
        data_, mod_, contract_, urls, downloader, [&](std::uint64_t, std::uint64_t) { cancel_on_progress(cancel); },
        [&](const std::string& m) { if (messages) messages->push_back(m); }, cancel);
  }
  // Called from the progress callback with the same token download_archive was given, so a test
  // can cancel at the first progress report without a second thread or any timing.
  void cancel_on_progress(const kelvo_base::CancelToken& cancel) {
    if (cancel_at_progress_) cancel.cancel();
  }
  std::vector<std::string> downloads() const { return names_in(data_ / "downloads"); }

  static inline kelvo_test::HttpsTestServer* server_ = nullptr;
  kelvo_test::ScopedEnv env_;
  TempDir work_;
  // Members are initialised in the order they are declared: data_ needs work_, and contract_ needs
  // mod_, so these lines must not be reordered.
  fs::path data_ = work_ / "data";
  kelvo_mods::catalog::RomFsMod mod_ = kelvo_mods_test::small_mod({{"a.bin", "a"}});
  // The contract is made from the very bytes the server was started with. They are a pattern and
  // no real zip, which is enough because these tests download the archive and do not unpack it.
  kelvo_mods::archive::ArchiveContract contract_ = kelvo_mods_test::contract_for(mod_, "mod.zip", https_test_body());
  bool cancel_at_progress_ = false;
};

TEST_F(HttpsDownloadTest, StoresTheBodyDirectlyAndAfterAnHttpsRedirect) {
  for (const std::string path : {"/ok", "/redirect-ok"}) {
    SCOPED_TRACE(path);
    auto r = download({path});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_file(*r), https_test_body());
    // Comparing the whole listing also shows that no partial or temporary file stays beside the
    // finished archive.
    EXPECT_EQ(downloads(), std::vector<std::string>{"mod.zip"});
    // Without this the second path would start with the first one's file in place, and the checks
    // could pass on that old file.
    fs::remove(*r);
  }
}

// Reads to the end of the body, which a read of 0 bytes marks. A read error is thrown, and
// GoogleTest turns the exception into a failure of the running test.
std::string https_test_read_all(kelvo_base::hashing::ByteReader& body) {
  std::string all;
  char buffer[4096];
  for (;;) {
    auto got = body.read(buffer, sizeof buffer);
    if (!got) throw std::runtime_error(got.error().text);
    if (*got == 0) return all;
    all.append(buffer, *got);
  }
}

TEST_F(HttpsDownloadTest, ReportsTheFinalAddressAfterRedirects) {
  auto downloader = trusting();
  struct Case {
    std::string path;
    std::string final_path;
  };
  // Thirty hops are followed, the thirty-first is refused (as "/loop" shows below).
  const Case cases[] = {{"/redirect-ok", "/ok"}, {"/redirect-relative", "/ok"}, {"/hops/30", "/hops/0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest request;
    request.url = server_->base() + c.path;
    auto opened = downloader.open(request);
    ASSERT_TRUE(opened) << kelvo_mods::download::http_error_message(opened.error());
    EXPECT_EQ(opened->url, server_->base() + c.final_path);
    // Reading the body through shows that the response belongs to the last address and not to one
    // of the redirects.
    EXPECT_EQ(https_test_read_all(*opened->body).size(), https_test_body().size());
  }
  HttpRequest request;
  request.url = server_->base() + "/hops/31";
  auto opened = downloader.open(request);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(std::holds_alternative<kelvo_mods::download::HttpTransportError>(opened.error()));
}

TEST_F(HttpsDownloadTest, SendsTheUserAgentOnlyWhenOneIsGiven) {
  auto downloader = trusting();
  for (const std::string agent : {"OstrelinKelvo", ""}) {
    HttpRequest request;
    request.url = server_->base() + "/ua";
    request.user_agent = agent;
    auto opened = downloader.open(request);
    ASSERT_TRUE(opened);
    EXPECT_EQ(https_test_read_all(*opened->body), agent.empty() ? "<none>" : agent);
  }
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
    // rfind with position 0 is a test for a prefix: the message must begin with the full address,
    // then ": ", then message_start. For "/loop" message_start is empty, so no more than the
    // address is fixed.
    EXPECT_EQ(r.error().message.rfind(server_->base() + c.path + ": " + c.message_start, 0), 0u) << r.error().message;
    // All cases share one data folder, so a file left by any of them would also show up in the
    // later ones.
    EXPECT_TRUE(downloads().empty());
  }
}

TEST_F(HttpsDownloadTest, AllSourcesFailingAreSummedUpAndReportedInTurn) {
  std::vector<std::string> messages;
  // The second address is expected to fail for its scheme and not for a refused connection, so
  // nothing has to listen on port 1.
  auto r = download({"/missing", "http://127.0.0.1:1/ok", "/redirect-http"}, &messages);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, server_->base() + "/missing: HTTP Error 404; http://127.0.0.1:1/ok: Download URL is not HTTPS; " +
                                   server_->base() + "/redirect-http: Download redirected to an insecure URL");
  // "/redirect-http" alone gives InvalidInput, as the test above shows; the summary of several
  // failed sources has this kind instead.
  EXPECT_EQ(r.error().kind, ErrorKind::PreparationFailed);
  EXPECT_EQ(messages.size(), 2u);
  EXPECT_TRUE(downloads().empty());
}

TEST_F(HttpsDownloadTest, CancellingStopsTheTransfer) {
  cancel_at_progress_ = true;
  std::vector<std::string> messages;
  // The second, equally good source is there to show that a cancelled transfer does not move on to
  // the next address: messages has to stay empty.
  auto r = download({"/ok", "/ok"}, &messages);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(downloads().empty());
}

TEST_F(HttpsDownloadTest, AStalledServerTimesOutAndTheDeadlineBoundsTheExchange) {
  struct Case {
    const char* what;
    std::chrono::milliseconds timeout;
    std::optional<std::chrono::seconds> deadline_in;
  };
  const Case cases[] = {
      {"time-out of a read", std::chrono::seconds(1), std::nullopt},
      // A read time-out that only a request ignoring its deadline would reach.
      {"deadline", std::chrono::minutes(10), std::chrono::seconds(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto downloader = trusting();
    HttpRequest request;
    request.url = server_->base() + "/stall";
    request.timeout = c.timeout;
    const auto started = std::chrono::steady_clock::now();
    if (c.deadline_in) request.deadline = started + *c.deadline_in;
    auto opened = downloader.open(request);
    std::string failure;
    // The stall may surface while opening or during a later read, and either counts, as long as
    // some failure text comes out.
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
    // Five minutes leaves room for a slow machine, yet lies below the ten-minute read time-out of
    // the second case, so that case passes through its two-second deadline alone.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(5));
  }
}

// Two outcomes are accepted: open fails at once, or it succeeds and a read fails before the body
// ends.
TEST_F(HttpsDownloadTest, ADeadlineThatHasPassedFailsTheRequest) {
  auto downloader = trusting();
  HttpRequest request;
  request.url = server_->base() + "/ok";
  request.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto opened = downloader.open(request);
  if (opened) {
    // The exchange may have begun; it must not deliver the body.
    std::vector<char> buffer(65536);
    for (;;) {
      auto got = opened->body->read(buffer.data(), buffer.size());
      if (!got) break;
      ASSERT_NE(*got, 0u) << "a request past its deadline delivered the whole body";
    }
  }
}

void HttpsDownloadTest::run_proxy_cases(const std::vector<HttpsProxyCase>& cases) {
  const fs::path log = server_->folder() / "proxy.log";
  // The log may not exist before the first tunnel, and that counts as empty.
  auto tunnels = [&] {
    std::error_code ec;
    return fs::exists(log, ec) ? read_file(log) : std::string();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kelvo_test::ScopedEnv env;
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      // SetUp has put the loopback host into no_proxy, which would keep each case from reaching
      // its proxy, so everything is cleared before the case's own variables are set.
      env.unset(name);
    }
    for (const auto& [name, value] : c.env) env.set(name, value);
    // The log grows across cases and tests, so each case is judged by what it adds to this
    // snapshot.
    const std::string before = tunnels();
    auto downloader = trusting();
    HttpRequest request;
    request.url = server_->base() + "/ok-close";
    auto opened = downloader.open(request);
    if (c.succeeds) {
      ASSERT_TRUE(opened) << kelvo_mods::download::http_error_message(opened.error());
      EXPECT_EQ(https_test_read_all(*opened->body), https_test_body());
    } else {
      ASSERT_FALSE(opened);
      EXPECT_TRUE(std::holds_alternative<kelvo_mods::download::HttpTransportError>(opened.error()))
          << kelvo_mods::download::http_error_message(opened.error());
    }
    const std::string host_port = server_->base().substr(std::string("https://").size());
    // Equality of the whole text also catches a second tunnel or one to another host.
    EXPECT_EQ(tunnels(), c.through_proxy ? before + "CONNECT " + host_port + "\n" : before);
  }
}

TEST_F(HttpsDownloadTest, GoesThroughTheProxyTheEnvironmentNames) {
  const std::string proxy = "127.0.0.1:" + server_->proxy_port();
  run_proxy_cases({
      {"https_proxy", {{"https_proxy", "http://" + proxy}}, true, true},
      {"ALL_PROXY without a scheme", {{"ALL_PROXY", proxy}}, true, true},
      {"no_proxy names the host", {{"https_proxy", "http://" + proxy}, {"no_proxy", "localhost,127.0.0.1"}}, false,
       true},
  });
}

TEST_F(HttpsDownloadTest, GivesTheProxyTheCredentialsOfItsAddress) {
  if (kelvo_test::running_under_wine()) {
    GTEST_SKIP() << "Wine 8's WinHTTP takes no notice of a proxy's 407 answer to CONNECT: it starts the TLS "
                    "handshake on that connection anyway and waits for the whole time-out";
  }
  const std::string auth_proxy = "127.0.0.1:" + server_->auth_proxy_port();
  // The password contains a space, written %20 because a URL cannot hold a bare one. The second
  // case uses the same proxy without credentials and must fail with no tunnel logged.
  run_proxy_cases({
      {"credentials", {{"HTTPS_PROXY", "http://kelvo:proxy%20secret@" + auth_proxy}}, true, true},
      {"credentials missing", {{"HTTPS_PROXY", "http://" + auth_proxy}}, false, false},
  });
}

TEST_F(HttpsDownloadTest, CertificatesThatDoNotVerifyAreRefused) {
  // The system store does not know the test authority; "other-ca.pem" did not sign the
  // server's certificate; the other port's certificate is the test authority's, for another
  // host name.
  kelvo_test::ScopedEnv no_bundle;
  // These variables can name certificate files for a TLS library to trust, and a value set on the
  // machine could change what the first case tests.
  no_bundle.unset("CURL_CA_BUNDLE").unset("SSL_CERT_FILE").unset("SSL_CERT_DIR");
  struct Case {
    const char* what;
    HttpsDownloader downloader;
    std::string url;
  };
  const Case cases[] = {
      {"the system store", HttpsDownloader(), server_->base() + "/ok"},
      {"another authority", HttpsDownloader(server_->folder() / "other-ca.pem"), server_->base() + "/ok"},
      {"another host name", trusting(), server_->other_name_base() + "/ok"},
      {"another host name after a redirect", trusting(), server_->base() + "/redirect-to-other-name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases are const and open is not a const method, so each case works on a copy.
    auto downloader = c.downloader;
    HttpRequest request;
    request.url = c.url;
    auto opened = downloader.open(request);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(std::holds_alternative<kelvo_mods::download::HttpTransportError>(opened.error()))
        << kelvo_mods::download::http_error_message(opened.error());
  }
  // The same authority file and server pass where the name matches: the refusals above are
  // the certificates' doing.
  HttpRequest request;
  request.url = server_->base() + "/ok";
  auto downloader = trusting();
  EXPECT_TRUE(downloader.open(request));
}

}  // namespace
