// The WinHTTP client is not built yet: every request is refused with a clear text, so that a
// download fails as one from an unreachable source would and nothing is stored.
#include "kelvo_base/os/https.hpp"

namespace kelvo_base::os {

std::expected<HttpsResponse, HttpsFailure> https_get(const HttpsGet&) {
  HttpsFailure failure;
  failure.kind = HttpsFailure::Kind::Transport;
  failure.text = "HTTPS downloads are not available in this Windows build yet";
  return std::unexpected(std::move(failure));
}

}  // namespace kelvo_base::os
