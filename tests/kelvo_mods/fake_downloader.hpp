#pragma once
// Test-only: a download transport that answers each address as the test says, without a
// network: an error, or a body handed over in small pieces that can be cut or interrupted.
#include <algorithm>
#include <cstring>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/hashing.hpp"
#include "kelvo_mods/download.hpp"

namespace kelvo_mods_test {

// What the fake transport does for one address.
struct FakeSource {
  std::optional<kelvo_mods::download::HttpError> error;  // open fails with this
  std::optional<std::string> final_url;  // where the response claims to come from; default the address
  std::string body;
  std::size_t chunk = 3;                 // the body is handed over in pieces of this size
  bool interrupt_first_read = false;     // the first read reports an interruption
  std::optional<std::size_t> fail_after;  // reads after this many bytes fail
  std::function<void()> after_first_chunk;
  std::function<void()> on_open;         // runs when the address is asked for, before the answer
};

inline FakeSource serving(std::string body, std::size_t chunk = 3) {
  FakeSource s;
  s.body = std::move(body);
  s.chunk = chunk;
  return s;
}
inline FakeSource failing(kelvo_mods::download::HttpError error) {
  FakeSource s;
  s.error = std::move(error);
  return s;
}
inline FakeSource landing_on(std::string final_url, std::string body) {
  FakeSource s = serving(std::move(body));
  s.final_url = std::move(final_url);
  return s;
}
inline FakeSource cut_after(std::string body, std::size_t bytes) {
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
  std::vector<kelvo_mods::download::HttpRequest> requests;

  std::expected<kelvo_mods::download::HttpResponse, kelvo_mods::download::HttpError> open(
      const kelvo_mods::download::HttpRequest& request) override {
    requests.push_back(request);
    auto it = sources.find(request.url);
    if (it == sources.end())
      return std::unexpected(kelvo_mods::download::HttpError(kelvo_mods::download::HttpTransportError{"unknown address"}));
    if (it->second.on_open) it->second.on_open();
    if (it->second.error) return std::unexpected(*it->second.error);
    kelvo_mods::download::HttpResponse response;
    response.url = it->second.final_url.value_or(request.url);
    response.body = std::make_unique<FakeBody>(it->second);
    return response;
  }
};

}  // namespace kelvo_mods_test
