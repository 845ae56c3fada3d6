// The HTTPS client over libcurl's multi interface, so that the body can be pulled chunk by
// chunk by the caller instead of pushed through a callback.
//
// libcurl is loaded at the first download rather than linked: with it come some forty libraries
// (TLS, Kerberos, LDAP, ...) that the loader would otherwise map and relocate at every start of
// every program that has this client, while most runs of the tool never download.
#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <expected>
#include <mutex>
#include <string>

#include "kelvo_base/os/https.hpp"

namespace kelvo_base::os {

namespace {

// libcurl's later versions cap redirects at 30 by default; older ones follow without end.
constexpr long kHttpsMaxRedirects = 30;

// The library's name with the version of its interface, as every distribution installs it.
constexpr const char* kCurlLibrary = "libcurl.so.4";

// The libcurl functions the client calls.
struct Curl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
};

template <typename F>
bool resolve(void* library, const char* name, F& into, std::string& problem) {
  into = reinterpret_cast<F>(dlsym(library, name));
  if (!into && problem.empty()) problem = std::string(kCurlLibrary) + " has no " + name;
  return into != nullptr;
}

// The loaded library, initialised once for the process; its failure is kept and given again.
std::expected<const Curl*, std::string> curl_library() {
  static Curl curl{};
  static std::string problem;
  static std::once_flag once;
  std::call_once(once, [] {
    void* library = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* why = dlerror();
      problem = std::string("Cannot load ") + kCurlLibrary + (why ? std::string(": ") + why : std::string());
      return;
    }
    bool all = true;
    // Each field is named as its function without the "curl_" in front.
#define KELVO_CURL_RESOLVE(field) all &= resolve(library, "curl_" #field, curl.field, problem)
    KELVO_CURL_RESOLVE(global_init);
    KELVO_CURL_RESOLVE(easy_init);
    KELVO_CURL_RESOLVE(easy_cleanup);
    KELVO_CURL_RESOLVE(easy_setopt);
    KELVO_CURL_RESOLVE(easy_getinfo);
    KELVO_CURL_RESOLVE(easy_strerror);
    KELVO_CURL_RESOLVE(multi_init);
    KELVO_CURL_RESOLVE(multi_cleanup);
    KELVO_CURL_RESOLVE(multi_add_handle);
    KELVO_CURL_RESOLVE(multi_remove_handle);
    KELVO_CURL_RESOLVE(multi_perform);
    KELVO_CURL_RESOLVE(multi_info_read);
    KELVO_CURL_RESOLVE(multi_poll);
#undef KELVO_CURL_RESOLVE
    // The library stays loaded for the rest of the process: handles outlive any one call.
    if (all) curl.global_init(CURL_GLOBAL_DEFAULT);
  });
  if (!problem.empty()) return std::unexpected(problem);
  return &curl;
}

class CurlHttpsBody final : public HttpsBody {
 public:
  explicit CurlHttpsBody(const Curl& curl) : curl_(curl), multi_(curl.multi_init()), easy_(curl.easy_init()) {
    error_text_[0] = '\0';
  }
  ~CurlHttpsBody() override {
    if (added_) curl_.multi_remove_handle(multi_, easy_);
    if (easy_) curl_.easy_cleanup(easy_);
    if (multi_) curl_.multi_cleanup(multi_);
  }
  CurlHttpsBody(const CurlHttpsBody&) = delete;
  CurlHttpsBody& operator=(const CurlHttpsBody&) = delete;

  bool valid() const { return multi_ && easy_; }
  CURL* easy() { return easy_; }
  char* error_buffer() { return error_text_; }

  bool start() {
    added_ = curl_.multi_add_handle(multi_, easy_) == CURLM_OK;
    return added_;
  }

  static size_t on_data(char* data, size_t size, size_t count, void* self) {
    auto* body = static_cast<CurlHttpsBody*>(self);
    body->pending_.append(data, size * count);
    return size * count;
  }

  // Runs the transfer until some body bytes wait or it has ended.
  void pump() {
    while (!done_ && pending_.size() == offset_) {
      int running = 0;
      CURLMcode mc = curl_.multi_perform(multi_, &running);
      if (mc != CURLM_OK) {
        finish(CURLE_RECV_ERROR);
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_.multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) finish(msg->data.result);
      }
      if (done_ || pending_.size() != offset_) break;
      curl_.multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  bool done() const { return done_; }
  bool has_pending() const { return pending_.size() != offset_; }
  CURLcode result() const { return result_; }
  std::string error_text() const {
    return error_text_[0] != '\0' ? std::string(error_text_) : std::string(curl_.easy_strerror(result_));
  }

  OsResult<std::size_t> read(void* buffer, std::size_t size) override {
    pump();
    if (pending_.size() == offset_) {
      if (result_ == CURLE_OK) return std::size_t{0};
      const IoClass klass = result_ == CURLE_OPERATION_TIMEDOUT ? IoClass::TimedOut : IoClass::Other;
      return std::unexpected(OsError::custom(klass, error_text()));
    }
    const std::size_t n = std::min(size, pending_.size() - offset_);
    std::memcpy(buffer, pending_.data() + offset_, n);
    offset_ += n;
    if (offset_ == pending_.size()) {
      pending_.clear();
      offset_ = 0;
    }
    return n;
  }

 private:
  void finish(CURLcode code) {
    done_ = true;
    result_ = code;
  }

  const Curl& curl_;
  CURLM* multi_;
  CURL* easy_;
  bool added_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::string pending_;
  std::size_t offset_ = 0;
  char error_text_[CURL_ERROR_SIZE];
};

HttpsFailure https_transport_failure(std::string text) {
  HttpsFailure failure;
  failure.kind = HttpsFailure::Kind::Transport;
  failure.text = std::move(text);
  return failure;
}

}  // namespace

std::expected<HttpsResponse, HttpsFailure> https_get(const HttpsGet& request) {
  const auto library = curl_library();
  if (!library) return std::unexpected(https_transport_failure(library.error()));
  const Curl& curl = **library;
  auto body = std::make_unique<CurlHttpsBody>(curl);
  if (!body->valid()) return std::unexpected(https_transport_failure("Cannot start the HTTPS client"));
  CURL* easy = body->easy();
  const long timeout_ms = std::max<long>(1, static_cast<long>(request.timeout.count()));
  const long timeout_s = std::max<long>(1, (timeout_ms + 999) / 1000);
  bool ok = curl.easy_setopt(easy, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
            curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, body->error_buffer()) == CURLE_OK &&
            curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
            curl.easy_setopt(easy, CURLOPT_MAXREDIRS, kHttpsMaxRedirects) == CURLE_OK &&
            curl.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl.easy_setopt(easy, CURLOPT_FAILONERROR, 1L) == CURLE_OK &&
            curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms) == CURLE_OK &&
            // No byte for the whole time-out, while waiting for the head or for the body.
            curl.easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
            curl.easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, timeout_s) == CURLE_OK &&
            curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlHttpsBody::on_data) == CURLE_OK &&
            curl.easy_setopt(easy, CURLOPT_WRITEDATA, body.get()) == CURLE_OK;
  if (ok && !request.user_agent.empty()) {
    ok = curl.easy_setopt(easy, CURLOPT_USERAGENT, request.user_agent.c_str()) == CURLE_OK;
  }
  if (ok && !request.ca_file.empty()) {
    ok = curl.easy_setopt(easy, CURLOPT_CAINFO, request.ca_file.c_str()) == CURLE_OK &&
         curl.easy_setopt(easy, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  }
  if (ok && request.deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*request.deadline -
                                                                             std::chrono::steady_clock::now());
    // Zero would mean no bound at all to libcurl: a passed deadline still bounds the exchange.
    ok = curl.easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count()))) == CURLE_OK;
  }
  if (!ok || !body->start()) return std::unexpected(https_transport_failure("Cannot set up the HTTPS client"));

  body->pump();
  // A body cut short after its first bytes is a response whose reads fail at the cut.
  if (body->done() && body->result() != CURLE_OK && !body->has_pending()) {
    long status = 0;
    curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    HttpsFailure failure;
    if (body->result() == CURLE_HTTP_RETURNED_ERROR && status >= 400) {
      failure.kind = HttpsFailure::Kind::Status;
      failure.status = static_cast<std::uint16_t>(status);
    } else if (body->result() == CURLE_UNSUPPORTED_PROTOCOL && status >= 300 && status < 400) {
      // The server sent the client on to an address of another scheme, which was not followed.
      failure.kind = HttpsFailure::Kind::InsecureRedirect;
      const char* location = nullptr;
      curl.easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
      failure.text = location ? location : "";
    } else {
      failure.kind = HttpsFailure::Kind::Transport;
      failure.text = body->error_text();
    }
    return std::unexpected(std::move(failure));
  }
  char* effective = nullptr;
  curl.easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  HttpsResponse response;
  response.url = effective ? effective : request.url;
  response.body = std::move(body);
  return response;
}

}  // namespace kelvo_base::os
