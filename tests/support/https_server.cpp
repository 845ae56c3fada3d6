#include "support/https_server.hpp"

#include <chrono>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kelvo_base/os/files.hpp"
#include "support/build_tree.hpp"
#include "support/run_program.hpp"
#include "support/tree_activity.hpp"

namespace kelvo_test {

namespace fs = std::filesystem;

std::unique_ptr<HttpsTestServer> HttpsTestServer::start(const std::string& body) {
  const auto python = host_program("python3");
  if (!python || !host_program("openssl")) return nullptr;
  std::unique_ptr<HttpsTestServer> server(new HttpsTestServer());
  server->dir_ = std::make_unique<TempDir>();
  const fs::path d = server->dir_->path();
  write_file(d / "body.bin", body);
  std::vector<std::string> args = {source_dir() + "/tests/support/https_test_server.py", "--dir", host_path_text(d),
                                   "--body", host_path_text(d / "body.bin")};
#ifndef _WIN32
  args.push_back("--stdin");
#endif
  server->process_ = std::make_unique<ChildProcess>(ChildProcess::start(*python, args));
  // The server writes its ports once it listens; a host program under Wine has no pipe to us.
  // Its start (certificates made by openssl, then the listening sockets) is waited for as long
  // as it keeps doing something: a loaded machine only makes it take longer.
  TreeActivity starting(server->process_->pid());
  std::string ports;
  while (ports.empty() && !starting.still_for(std::chrono::seconds(60))) {
    std::error_code ec;
    if (fs::exists(d / "ports", ec)) {
      ports = read_file(d / "ports");
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::istringstream lines(ports);
  std::string word, port, other_port;
  while (lines >> word) {
    if (word == "PORT") lines >> port;
    if (word == "OTHER_NAME_PORT") lines >> other_port;
    if (word == "PROXY_PORT") lines >> server->proxy_port_;
    if (word == "AUTH_PROXY_PORT") lines >> server->auth_proxy_port_;
  }
  if (port.empty() || other_port.empty()) throw std::runtime_error("the test server did not start");
  // Wine's certificate policy matches host names only, never the IP addresses a certificate
  // names: there the server is addressed by its name.
  const std::string host = running_under_wine() ? "localhost" : "127.0.0.1";
  server->base_ = "https://" + host + ":" + port;
  server->other_name_base_ = "https://" + host + ":" + other_port;
  return server;
}

HttpsTestServer::~HttpsTestServer() {
  dir_.reset();      // the server stops when its folder is gone
  process_.reset();  // and when its input ends
}

}  // namespace kelvo_test
