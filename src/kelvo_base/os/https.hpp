#pragma once
// One HTTPS GET through the platform's client (libcurl on Linux, WinHTTP on Windows), with the
// body handed over as a stream. Certificates are always verified; only HTTPS hops are followed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/files.hpp"

namespace kelvo_base::os {

struct HttpsGet {
  std::string url;
  std::string user_agent;  // empty: no User-Agent header
  std::optional<std::chrono::steady_clock::time_point> deadline;  // bounds the whole exchange
  std::chrono::milliseconds timeout{60000};  // connecting, the response head, each read
  // Certificate authorities trusted in place of the system store; empty (the only value
  // outside tests) means the system store.
  std::filesystem::path ca_file;
};

struct HttpsFailure {
  enum class Kind { Status, Transport, InsecureRedirect };
  Kind kind = Kind::Transport;
  std::uint16_t status = 0;  // Kind::Status
  std::string text;          // the client's text; the refused address for InsecureRedirect
};

class HttpsBody {
 public:
  virtual ~HttpsBody() = default;
  // Up to `size` bytes; 0 at the end of the body.
  virtual OsResult<std::size_t> read(void* buffer, std::size_t size) = 0;
};

struct HttpsResponse {
  std::string url;  // the final address, after redirects
  std::unique_ptr<HttpsBody> body;
};

// The proxy is the one the environment names. A final status of 400 or more is a Status
// failure; a redirect to an address that is not HTTPS is refused before it is followed.
std::expected<HttpsResponse, HttpsFailure> https_get(const HttpsGet& request);

// The absolute address a redirect's Location names, resolved against the address that
// answered with it (absolute, scheme-relative, absolute-path, query-only and relative
// references, with "." and ".." segments removed). For the clients that follow redirects
// themselves; the fragment of either address is dropped.
std::string https_redirect_target(std::string_view base, std::string_view location);

// A proxy named by the environment: a plain HTTP proxy, through which HTTPS is tunnelled.
struct HttpsEnvironmentProxy {
  std::string host;  // a name, an IPv4 address, or an IPv6 address in brackets
  std::uint16_t port = 1080;
  std::string user;  // percent-decoded; empty: no credentials
  std::string password;
};

// The proxy the environment names for an HTTPS request to `host`, read as libcurl reads it (for
// the client that does not read it itself): the first non-empty of "https_proxy",
// "HTTPS_PROXY", "all_proxy" and "ALL_PROXY", unless "no_proxy" (else "NO_PROXY") lists the
// host ("*" for every host; a name also covers its subdomains; an IP address only itself).
// Nothing when no proxy applies; an error text when the value cannot be used (a proxy kind
// other than HTTP, an address without a host or with a bad port).
std::expected<std::optional<HttpsEnvironmentProxy>, std::string> https_environment_proxy(std::string_view host,
                                                                                         EnvLookup environment);

}  // namespace kelvo_base::os
