/*
 * Turns a download request into one HTTPS GET of the platform's client and translates the outcome
 * into the downloader's own types. The body is not read here: it is wrapped in a reader and pulled
 * piece by piece by whoever consumes the response, while failures become one of three error types.
 */
#include "kelvo_mods/http.hpp"

#include <memory>
#include <utility>

#include "kelvo_base/os/https.hpp"

namespace kelvo_mods::http {

namespace {

class HttpsBodyReader final : public kelvo_base::hashing::ByteReader {
 public:
  explicit HttpsBodyReader(std::unique_ptr<kelvo_base::os::HttpsBody> body) : body_(std::move(body)) {}
  kelvo_base::os::OsResult<std::size_t> read(void* buffer, std::size_t size) override {
    return body_->read(buffer, size);
  }

 private:
  std::unique_ptr<kelvo_base::os::HttpsBody> body_;
};

}  // namespace

std::expected<download::HttpResponse, download::HttpError> HttpsDownloader::open(
    const download::HttpRequest& request) {
  kelvo_base::os::HttpsGet get;
  get.url = request.url;
  get.user_agent = request.user_agent;
  get.deadline = request.deadline;
  get.timeout = request.timeout;
  get.ca_file = ca_file_;
  auto got = kelvo_base::os::https_get(get);
  if (!got) {
    auto& failure = got.error();
    switch (failure.kind) {
      case kelvo_base::os::HttpsFailure::Kind::Status:
        return std::unexpected(download::HttpError(download::HttpStatusError{failure.status, {}}));
      case kelvo_base::os::HttpsFailure::Kind::InsecureRedirect:
        return std::unexpected(download::HttpError(download::HttpInsecureRedirect{std::move(failure.text)}));
      // Leaves the switch so that the return below it handles transport failures together with a
      // kind that no case names.
      case kelvo_base::os::HttpsFailure::Kind::Transport:
        break;
    }
    return std::unexpected(download::HttpError(download::HttpTransportError{std::move(failure.text)}));
  }
  download::HttpResponse response;
  response.url = std::move(got->url);
  // The reader takes ownership of the body, so the response stays readable after got is gone.
  response.body = std::make_unique<HttpsBodyReader>(std::move(got->body));
  return response;
}

}  // namespace kelvo_mods::http
