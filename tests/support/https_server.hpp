#pragma once
// Test-only: the loopback HTTPS server (tests/support/https_test_server.py) with a certificate
// authority made for the run, which only the tests that are given "ca.pem" trust.
#include <filesystem>
#include <memory>
#include <string>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_test {

class HttpsTestServer {
 public:
  // Starts the server over `body` (served at "/ok" and its variants); none when the host has no
  // python3 or openssl to run it (Linux, or Wine's host). Throws when it does not come up.
  static std::unique_ptr<HttpsTestServer> start(const std::string& body);
  // Stops the server: its folder goes, then its input ends.
  ~HttpsTestServer();

  const std::filesystem::path& folder() const { return dir_->path(); }
  std::filesystem::path ca_file() const { return folder() / "ca.pem"; }
  const std::string& base() const { return base_; }                        // "https://host:port"
  const std::string& other_name_base() const { return other_name_base_; }  // a certificate for another host name
  const std::string& proxy_port() const { return proxy_port_; }            // a tunnelling proxy
  const std::string& auth_proxy_port() const { return auth_proxy_port_; }  // one that asks for "kelvo:proxy secret"

 private:
  HttpsTestServer() = default;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ChildProcess> process_;
  std::string base_, other_name_base_, proxy_port_, auth_proxy_port_;
};

}  // namespace kelvo_test
