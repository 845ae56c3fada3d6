#pragma once
// The HTTPS transport of downloads, over the platform's client.
#include <expected>
#include <filesystem>

#include "kelvo_mods/download.hpp"

namespace kelvo_mods::http {

class HttpsDownloader final : public download::Downloader {
 public:
  HttpsDownloader() = default;
  // Trusts only the certificate authorities in `ca_file` instead of the system store; for tests
  // with a loopback server. Verification stays on either way.
  explicit HttpsDownloader(std::filesystem::path ca_file) : ca_file_(std::move(ca_file)) {}

  std::expected<download::HttpResponse, download::HttpError> open(const download::HttpRequest& request) override;

 private:
  std::filesystem::path ca_file_;
};

}  // namespace kelvo_mods::http
