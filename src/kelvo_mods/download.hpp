#pragma once
// Fetching an original mod archive from its catalogued addresses. The body is checked against
// the archive contract while it streams (size and SHA-256) into a ".part" file, which becomes
// the stored archive by one rename only when both match. The transport sits behind `Downloader`
// so that this logic does not know which HTTPS client serves it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_mods/archive.hpp"

namespace kelvo_mods::catalog {
class CataloguedArchive;  // kelvo_mods/catalog.hpp
}  // namespace kelvo_mods::catalog

namespace kelvo_mods::download {

struct HttpRequest {
  std::string url;
  std::string user_agent;  // empty: no User-Agent header
  // When set, the whole exchange must end by then.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Bounds each waiting step: connecting, the response head, each read.
  std::chrono::milliseconds timeout{60000};
};

struct HttpResponse {
  std::string url;  // where the response finally came from, after redirects
  std::unique_ptr<kelvo_base::hashing::ByteReader> body;
};

struct HttpStatusError {
  std::uint16_t status = 0;
  std::string detail;
};
struct HttpTransportError {
  std::string text;
};
// The client was sent to an address that is not HTTPS; it did not follow that hop.
struct HttpInsecureRedirect {
  std::string url;
};
using HttpError = std::variant<HttpStatusError, HttpTransportError, HttpInsecureRedirect>;

// "HTTP Error 404", "HTTP Error 404: detail", the transport's text, or the insecure-redirect
// sentence.
std::string http_error_message(const HttpError& error);

class Downloader {
 public:
  virtual ~Downloader() = default;
  // One HTTPS GET.
  virtual std::expected<HttpResponse, HttpError> open(const HttpRequest& request) = 0;
};

inline constexpr std::string_view kUserAgent = "OstrelinKelvo";
inline constexpr std::chrono::seconds kTimeout{60};
inline constexpr std::size_t kReadBuffer = 1048576;

// True unless the text begins with "https://" in any letter case (and the 8th byte ends a
// character).
bool insecure_url(std::string_view url);

// "the file is larger than <title> <version>: the source may offer another release"
kelvo_base::KelvoError too_large(const catalog::CataloguedArchive& archive);

// (bytes stored so far, contract size), after every chunk.
using ProgressFn = std::function<void(std::uint64_t, std::uint64_t)>;
// One sentence for every failed source that another source follows.
using MessageFn = std::function<void(const std::string&)>;

// Tries each source in order (the given list, else the archive's own addresses) and stores the
// first body that matches the contract in the downloads folder. When every source fails, one
// error names each address with its failure. `may_write` is asked before each source's part
// file is made and before the body is stored; its refusal ends the download at once, as itself.
kelvo_base::Result<std::filesystem::path> download_archive(const std::filesystem::path& data_root,
                                                           const catalog::CataloguedArchive& archive,
                                                           const archive::ArchiveContract& contract,
                                                           const std::optional<std::vector<std::string>>& sources,
                                                           Downloader& downloader, const ProgressFn& progress,
                                                           const MessageFn& message,
                                                           const kelvo_base::CancelToken& cancel,
                                                           const archive::WriteCheck& may_write = {});

}  // namespace kelvo_mods::download
