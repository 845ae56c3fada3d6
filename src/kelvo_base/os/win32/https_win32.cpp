// The HTTPS client over WinHTTP in synchronous mode. WinHTTP's own redirect handling is turned
// off: every hop is followed here, so that an address that is not HTTPS is refused before any
// byte is sent to it, and the number of hops is bounded as on Linux.
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>
#include <wincrypt.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kelvo_base/os/https.hpp"

namespace kelvo_base::os {

namespace {

// As many hops as libcurl follows on Linux.
constexpr int kWinhttpMaxRedirects = 30;

// Ties a WinHTTP handle to a scope, so that the many early returns and the redirect loop's
// continue in https_get close what they opened.
struct WinhttpCloser {
  void operator()(void* handle) const {
    if (handle) WinHttpCloseHandle(handle);
  }
};
using WinhttpHandle = std::unique_ptr<void, WinhttpCloser>;

// Copies the UTF-16 units one by one, which keeps surrogate pairs intact because wchar_t is also
// 16 bits wide on Windows.
std::wstring winhttp_wide(std::string_view text) {
  const std::u16string wide = utf8_to_utf16(text);
  return std::wstring(wide.begin(), wide.end());
}

// Takes the length explicitly, so the text need not end in a null; a length of 0 gives an empty
// string.
std::string winhttp_narrow(const wchar_t* text, std::size_t length) {
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
}

bool winhttp_is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

// What WinHTTP reported on a failed TLS handshake (WINHTTP_CALLBACK_STATUS_SECURE_FAILURE).
struct WinhttpSecureFailure {
  DWORD flags = 0;
};

// Runs with the context value set on the request, which is the address of the WinhttpSecureFailure
// in https_get; a context of 0 means nobody is listening and the report is dropped. Flags are
// or-ed in, so several reports on one request add up instead of replacing each other.
void CALLBACK winhttp_on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (status != WINHTTP_CALLBACK_STATUS_SECURE_FAILURE || !context || !info || length < sizeof(DWORD)) return;
  DWORD flags = 0;
  std::memcpy(&flags, info, sizeof flags);
  reinterpret_cast<WinhttpSecureFailure*>(context)->flags |= flags;
}

// Joins a phrase for each flag that is set: INVALID_CA with CERT_CN_INVALID gives "it is not
// issued by a trusted authority, it does not name this server". Without a known flag the result is
// empty, and winhttp_error_text then leaves the reason out.
std::string winhttp_certificate_problem(DWORD flags) {
  std::string text;
  auto add = [&](DWORD flag, const char* what) {
    if (!(flags & flag)) return;
    if (!text.empty()) text += ", ";
    text += what;
  };
  add(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "it is not issued by a trusted authority");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "it does not name this server");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "it has expired or is not yet valid");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "it has been revoked");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "its revocation could not be checked");
  add(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "it is not valid");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "it is not meant for a server");
  add(WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "the secure channel failed");
  return text;
}

// The flags collected by winhttp_on_status matter only for the TLS codes; other codes ignore them.
// The number is appended in every case, so a time-out reads "The operation timed out (error
// 12002)".
std::string winhttp_error_text(DWORD code, DWORD secure_flags = 0) {
  std::string text;
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // Wine passes the socket's own code through
      text = "The operation timed out";
      break;
    case WSAECONNRESET:
    case WSAECONNABORTED:
      text = "The connection to the server was reset";
      break;
    case WSAECONNREFUSED:
      text = "The server refused the connection";
      break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      text = "Could not resolve the server's name";
      break;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      text = "Could not connect to the server";
      break;
    case ERROR_WINHTTP_CONNECTION_ERROR:
      text = "The connection to the server was reset or closed";
      break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      text = "The server's response could not be understood";
      break;
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      text = "The address is not valid";
      break;
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: {
      text = "The secure connection to the server could not be set up";
      const std::string problem = winhttp_certificate_problem(secure_flags);
      if (!problem.empty()) text += ": the server's certificate was not accepted: " + problem;
      break;
    }
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: {
      text = "The server's certificate was not accepted";
      const std::string problem = winhttp_certificate_problem(secure_flags);
      if (!problem.empty()) text += ": " + problem;
      break;
    }
    default: {
      // WinHTTP's messages live in its own module and not in the system table, hence the lookup in
      // winhttp.dll. A failed lookup returns 0 characters and ends in the general text below.
      wchar_t buffer[512];
      const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     GetModuleHandleW(L"winhttp.dll"), code, 0, buffer,
                                     static_cast<DWORD>(std::size(buffer)), nullptr);
      text = winhttp_narrow(buffer, n);
      // Strips the line break and full stop that end such messages, so that the error number can
      // follow in the same sentence.
      while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
      }
      if (text.empty()) text = "The HTTPS request failed";
    }
  }
  return text + " (error " + std::to_string(code) + ")";
}

// Used for failures that are not an HTTP status or an insecure redirect, including those found
// before anything is sent, such as a malformed address.
HttpsFailure winhttp_transport_failure(std::string text) {
  HttpsFailure failure;
  failure.kind = HttpsFailure::Kind::Transport;
  failure.text = std::move(text);
  return failure;
}

constexpr const char* kWinhttpDeadlineText = "The operation timed out: the time allowed for the download has passed";

bool winhttp_timed_out(DWORD code) { return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT; }

// The text of a failed step; a wait cut short by the deadline says so rather than blaming the
// server.
std::string winhttp_step_failure_text(DWORD code, const HttpsGet& request, DWORD secure_flags = 0) {
  // Both conditions count: with a time-out of 30 s and a deadline 60 s away, a stall from the
  // start ends after 30 s and gets the ordinary time-out text, because the deadline is still
  // ahead.
  if (winhttp_timed_out(code) && request.deadline && std::chrono::steady_clock::now() >= *request.deadline) {
    return kWinhttpDeadlineText;
  }
  return winhttp_error_text(code, secure_flags);
}

// The bound of the next waiting step: the time-out, shortened to what is left of the deadline.
// Nothing when the deadline has passed.
std::optional<DWORD> winhttp_step_limit(const HttpsGet& request) {
  // At least 1 ms, because WinHTTP reads a time-out of 0 as waiting without end.
  auto limit = std::max<std::chrono::milliseconds::rep>(1, request.timeout.count());
  if (request.deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*request.deadline - std::chrono::steady_clock::now())
            .count();
    // Rounding down to whole milliseconds makes a remainder below 1 ms count as passed. With a
    // time-out of 30000 ms and 4500 ms left, the limit becomes 4500.
    if (left <= 0) return std::nullopt;
    limit = std::min(limit, left);
  }
  // WinHttpSetTimeouts takes signed ints, so a larger value would turn negative in
  // winhttp_set_limits.
  return static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(limit, 0x7fffffff));
}

// Gives the same bound to name resolution, connecting, sending and receiving. Callers work out the
// bound afresh and call this before each step that waits; on false, GetLastError still holds the
// reason.
bool winhttp_set_limits(HINTERNET request, DWORD ms) {
  if (!WinHttpSetTimeouts(request, static_cast<int>(ms), static_cast<int>(ms), static_cast<int>(ms),
                          static_cast<int>(ms))) {
    return false;
  }
  // Waiting for the response head has its own limit (90 s by default); older systems lack it.
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof ms);
  return true;
}

// The session with the system's proxy settings: the automatic choice of Windows 8.1 and later
// (the WinHTTP and the user's settings, with automatic detection and configuration scripts);
// before that, the user's static proxy if one is named, else WinHTTP's own setting.
HINTERNET winhttp_open_session(const std::wstring& agent) {
  const wchar_t* agent_text = agent.empty() ? nullptr : agent.c_str();
  HINTERNET session = WinHttpOpen(agent_text, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  // Systems that do not know the automatic proxy type refuse the call, and only then are the older
  // ways tried.
  if (session) return session;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  if (WinHttpGetIEProxyConfigForCurrentUser(&user)) {
    if (user.lpszProxy && *user.lpszProxy) {
      // The user's bypass list goes along with the proxy, so hosts named there are still reached
      // directly.
      session = WinHttpOpen(agent_text, WINHTTP_ACCESS_TYPE_NAMED_PROXY, user.lpszProxy,
                            user.lpszProxyBypass ? user.lpszProxyBypass : WINHTTP_NO_PROXY_BYPASS, 0);
    }
    // The three strings belong to the caller and are freed whether or not a session was opened,
    // but only after WinHttpOpen has read them.
    if (user.lpszAutoConfigUrl) GlobalFree(user.lpszAutoConfigUrl);
    if (user.lpszProxy) GlobalFree(user.lpszProxy);
    if (user.lpszProxyBypass) GlobalFree(user.lpszProxyBypass);
    // Still null when the user names no proxy or the open failed; the default setting is then the
    // last resort, and its failure is the one the caller reports.
    if (session) return session;
  }
  return WinHttpOpen(agent_text, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
}

// The certificate authorities of a PEM file in a memory store, for the tests' loopback server.
struct WinhttpStoreCloser {
  // With flag 0, certificate contexts still held elsewhere stay valid after the store is closed.
  void operator()(void* store) const {
    if (store) CertCloseStore(store, 0);
  }
};
using WinhttpStore = std::unique_ptr<void, WinhttpStoreCloser>;

std::expected<WinhttpStore, std::string> winhttp_load_authorities(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The iterators read the stream buffer directly and leave the stream's state alone, so this
  // catches chiefly a file that could not be opened. An empty but readable file gets past here and
  // fails below for holding no certificate.
  if (!in.good() && !in.eof()) return std::unexpected("Cannot read the certificate authorities file");
  WinhttpStore store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!store) return std::unexpected("Cannot create a certificate store");
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  int added = 0;
  for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
    const std::size_t end = pem.find(kEnd, at);
    // A block without its end marker stops the search; certificates added before it still count.
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + kEnd.size() - at);
    // Moves past the block before decoding, so that each continue below goes on to the next
    // certificate instead of finding the same one again.
    at = end + kEnd.size();
    DWORD size = 0;
    // The first call only measures, the second decodes into a buffer of that size. A block that
    // does not decode is skipped and the rest of the file is still used.
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr)) {
      continue;
    }
    std::string der(size, '\0');
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                              reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr)) {
      continue;
    }
    if (CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                         size, CERT_STORE_ADD_ALWAYS, nullptr)) {
      ++added;
    }
  }
  // An empty store is refused here, so that a wrong file is reported as such and not later as an
  // untrusted server.
  if (added == 0) return std::unexpected("The certificate authorities file holds no certificate");
  return store;
}

// With a CA file WinHTTP accepts an unknown authority, and only that; this check then builds
// the server's chain on an engine that trusts the file's authorities alone and verifies it
// for this server name, before any byte of the response is read.
std::optional<std::string> winhttp_verify_against(HINTERNET request, HCERTSTORE authorities,
                                                  const std::wstring& host) {
  PCCERT_CONTEXT server = nullptr;
  DWORD size = sizeof server;
  // The query hands over a certificate context that this function must free. It needs a finished
  // handshake, so the check can only run after WinHttpSendRequest.
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) || !server) {
    return "The server's certificate could not be read (error " + std::to_string(GetLastError()) + ")";
  }
  std::optional<std::string> problem;
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.hExclusiveRoot = authorities;
  HCERTCHAINENGINE engine = nullptr;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // Windows 7's form of the structure (without the exclusive flags of Windows 8) where the
  // full one is refused, as by Wine.
  bool created = false;
  for (const DWORD size : {static_cast<DWORD>(sizeof config),
                           static_cast<DWORD>(offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags))}) {
    config.cbSize = size;
    if ((created = CertCreateCertificateChainEngine(&config, &engine))) break;
  }
  if (!created) {
    problem = "Cannot create a certificate chain engine (error " + std::to_string(GetLastError()) + ")";
  } else {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    // The store that came with the server's certificate is searched as well, so intermediate
    // certificates held there can link it to an authority of the file.
    if (!CertGetCertificateChain(engine, server, nullptr, server->hCertStore, &para, 0, nullptr, &chain)) {
      problem = "The server's certificate chain could not be built (error " + std::to_string(GetLastError()) + ")";
    } else if (chain->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR) {
      problem = "The server's certificate was not accepted: it is not issued by a trusted authority (trust status " +
                std::to_string(chain->TrustStatus.dwErrorStatus) + ")";
    } else {
      // The policy structure wants a writable string, hence a copy of the name that lives until
      // the check is done.
      std::wstring name = host;
      HTTPSPolicyCallbackData ssl{};
      ssl.cbStruct = sizeof ssl;
      ssl.dwAuthType = AUTHTYPE_SERVER;
      ssl.pwszServerName = name.data();
      CERT_CHAIN_POLICY_PARA policy{};
      policy.cbSize = sizeof policy;
      policy.pvExtraPolicyPara = &ssl;
      CERT_CHAIN_POLICY_STATUS status{};
      status.cbSize = sizeof status;
      // The return value only tells whether the policy could be applied; the verdict on name and
      // purpose is in status.dwError, so both are tested.
      if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) || status.dwError != 0) {
        problem = "The server's certificate was not accepted for this server (error " +
                  std::to_string(status.dwError) + ")";
      }
    }
  }
  // Failures after the certificate was read only set problem and fall through to here, so one
  // place frees whatever was created.
  if (chain) CertFreeCertificateChain(chain);
  if (engine) CertFreeCertificateChainEngine(engine);
  CertFreeCertificateContext(server);
  return problem;
}

// Streams the body after https_get has returned. It owns the session, the connection and the
// request, because the request depends on the other two, and it keeps a copy of the HttpsGet so
// that the time-out and the deadline go on applying to each read.
class WinhttpBody final : public HttpsBody {
 public:
  WinhttpBody(WinhttpHandle session, WinhttpHandle connection, WinhttpHandle request, HttpsGet limits,
              std::optional<std::uint64_t> length)
      : session_(std::move(session)),
        connection_(std::move(connection)),
        request_(std::move(request)),
        limits_(std::move(limits)),
        length_(length) {}

  // Returns 0 at the end of the body, and also for a size of 0 without touching the network. A
  // read may be short: with room for 65536 bytes and 1000 available, it returns 1000, and the
  // caller reads on until 0.
  OsResult<std::size_t> read(void* buffer, std::size_t size) override {
    if (ended_ || size == 0) return std::size_t{0};
    // Worked out anew for each read: the time-out bounds a single wait, while the deadline bounds
    // the whole download, however steadily data arrives.
    const auto limit = winhttp_step_limit(limits_);
    if (!limit) return std::unexpected(OsError::custom(IoClass::TimedOut, kWinhttpDeadlineText));
    if (!winhttp_set_limits(request_.get(), *limit)) return failure();
    // Waits for data up to the limit; the read that follows then does not wait.
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request_.get(), &available)) return failure();
    DWORD got = 0;
    if (available > 0) {
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>({size, available, 0x40000000}));
      if (!WinHttpReadData(request_.get(), buffer, want, &got)) return failure();
    }
    if (got == 0) {
      // WinHTTP may end a body quietly when the server closes the connection early.
      if (length_ && received_ < *length_) {
        return std::unexpected(OsError::custom(
            IoClass::Other, "The connection closed after " + std::to_string(received_) + " of " +
                                std::to_string(*length_) + " bytes"));
      }
      // Later reads return 0 at once and do not ask WinHTTP again about a finished response.
      ended_ = true;
      return std::size_t{0};
    }
    received_ += got;
    return static_cast<std::size_t>(got);
  }

 private:
  // To be called directly after the failed WinHTTP call, since any other call may overwrite the
  // last error. Time-outs keep a class of their own, so callers can tell them apart without
  // reading the text.
  std::unexpected<OsError> failure() const {
    const DWORD code = GetLastError();
    return std::unexpected(OsError::custom(winhttp_timed_out(code) ? IoClass::TimedOut : IoClass::Other,
                                           winhttp_step_failure_text(code, limits_)));
  }

  // Destroyed in reverse order: the request, then its connection, then the session.
  WinhttpHandle session_;
  WinhttpHandle connection_;
  WinhttpHandle request_;
  HttpsGet limits_;
  // Nothing when the response gave no usable Content-Length; an early close then cannot be told
  // from the regular end.
  std::optional<std::uint64_t> length_;
  std::uint64_t received_ = 0;
  bool ended_ = false;
};

// Asks twice: the first call has no buffer and is expected to fail with the size needed. Any other
// error, as for an absent header, gives nothing.
std::optional<std::wstring> winhttp_header(HINTERNET request, DWORD which) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  // Sizes are in bytes. For "1234" the first call reports 10, the terminator included, so 6
  // characters are reserved; the second reports 8 without it, and the value is cut to 4.
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return value;
}

// Other 3xx codes, such as 304, are not followed. The listed ones need no telling apart, because
// this client sends only GET and repeats it at the new address.
bool winhttp_is_redirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Each hop opens its own session, connection and request, then sends, checks the certificate if a
// CA file is given, and receives the head. The status decides what follows: another pass with
// proxy credentials, the next hop, a failure, or a response. The handles are locals of the loop
// body, so every way out closes them, except success, which moves them into the WinhttpBody.
std::expected<HttpsResponse, HttpsFailure> https_get(const HttpsGet& request) {
  if (!winhttp_is_https(request.url)) {
    return std::unexpected(winhttp_transport_failure("Only HTTPS addresses are fetched: " + request.url));
  }
  // Loaded once before the loop and used for every hop, so a bad CA file fails before any
  // connection is made.
  WinhttpStore authorities;
  if (!request.ca_file.empty()) {
    auto loaded = winhttp_load_authorities(request.ca_file);
    if (!loaded) return std::unexpected(winhttp_transport_failure(std::move(loaded.error())));
    authorities = std::move(*loaded);
  }
  const std::wstring agent = winhttp_wide(request.user_agent);

  std::string url = request.url;
  for (int redirects = 0;; ++redirects) {
    const std::wstring wide_url = winhttp_wide(url.substr(0, url.find('#')));
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A length of -1 with a null pointer asks for pointers into wide_url instead of copies.
    // wide_url must therefore outlive parts, and the pieces have no terminator of their own, so
    // they are copied below with their lengths.
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0, &parts) ||
        parts.nScheme != INTERNET_SCHEME_HTTPS || parts.dwHostNameLength == 0) {
      return std::unexpected(winhttp_transport_failure("The address is not a valid HTTPS address: " + url));
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath ? std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) : std::wstring());
    // A request line needs a path: "/a" with "?b=1" becomes "/a?b=1", and an empty path with
    // "?b=1" becomes "/?b=1".
    if (target.empty()) target = L"/";
    if (parts.lpszExtraInfo) target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);

    // The environment's proxy, as libcurl honours it on Linux, before the system's settings.
    // It is chosen per hop (no_proxy names hosts), and set on the session: WinHTTP takes it
    // there everywhere, Wine only there.
    auto environment_proxy = https_environment_proxy(winhttp_narrow(host.data(), host.size()), EnvLookup::process());
    // Two layers: an error here ends the request, while a value without a proxy inside leads to
    // the system's settings below.
    if (!environment_proxy) return std::unexpected(winhttp_transport_failure(std::move(environment_proxy.error())));
    // Stay empty unless the environment's proxy carries credentials; they are used only once a
    // proxy answers 407.
    std::wstring proxy_user, proxy_password;
    WinhttpHandle session;
    if (*environment_proxy) {
      const auto& named = **environment_proxy;
      const std::wstring proxy_text = winhttp_wide(named.host + ":" + std::to_string(named.port));
      session.reset(WinHttpOpen(agent.empty() ? nullptr : agent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                proxy_text.c_str(), WINHTTP_NO_PROXY_BYPASS, 0));
      proxy_user = winhttp_wide(named.user);
      proxy_password = winhttp_wide(named.password);
    } else {
      session.reset(winhttp_open_session(agent));
    }
    if (!session) {
      return std::unexpected(
          winhttp_transport_failure("Cannot start the HTTPS client: " + winhttp_error_text(GetLastError())));
    }
    // Must come before WinHttpConnect, because handles inherit the callback when they are created
    // from the session.
    WinHttpSetStatusCallback(session.get(), &winhttp_on_status, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);

    WinhttpHandle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return std::unexpected(winhttp_transport_failure(winhttp_error_text(GetLastError())));
    // Automatic escaping is off, so the path and query go out as the address has them, with an
    // existing "%20" left as it is.
    WinhttpHandle hop(WinHttpOpenRequest(connection.get(), L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE | WINHTTP_FLAG_ESCAPE_DISABLE));
    if (!hop) return std::unexpected(winhttp_transport_failure(winhttp_error_text(GetLastError())));

    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
    // Either option is enough; the second is tried only where the first is refused. If both fail
    // the request is given up, since WinHTTP could otherwise follow a redirect before its address
    // is checked here.
    bool ok = WinHttpSetOption(hop.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never) ||
              WinHttpSetOption(hop.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof no_redirects);
    WinhttpSecureFailure secure;
    // Set before sending, because the handshake happens during the send and its failure flags
    // would otherwise reach no one.
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&secure);
    ok = ok && WinHttpSetOption(hop.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    if (ok && authorities) {
      // Lifts only the check of the issuer, which winhttp_verify_against makes up for; WinHTTP's
      // own checks of name and date stay on.
      DWORD relaxed = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      ok = WinHttpSetOption(hop.get(), WINHTTP_OPTION_SECURITY_FLAGS, &relaxed, sizeof relaxed);
    }
    if (!ok) {
      return std::unexpected(
          winhttp_transport_failure("Cannot set up the HTTPS client: " + winhttp_error_text(GetLastError())));
    }

    DWORD status = 0;
    // Runs at most twice: a second pass follows only a 407 answered with credentials. It reuses
    // the same request handle, because the credentials are set on that handle.
    for (bool credentials_sent = false;;) {
      auto limit = winhttp_step_limit(request);
      if (!limit) return std::unexpected(winhttp_transport_failure(kWinhttpDeadlineText));
      if (!winhttp_set_limits(hop.get(), *limit) ||
          !WinHttpSendRequest(hop.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
        return std::unexpected(
            winhttp_transport_failure(winhttp_step_failure_text(GetLastError(), request, secure.flags)));
      }
      if (authorities) {
        // Comes after the send, which completes the handshake, and before the response is
        // received. It is repeated on the second pass, as that send may use a new connection.
        if (auto problem = winhttp_verify_against(hop.get(), authorities.get(), host)) {
          return std::unexpected(winhttp_transport_failure(std::move(*problem)));
        }
      }
      // Taken again, because the send has used up part of the time left: with 5 s to go and 2 s
      // spent sending, the response may take 3 s.
      limit = winhttp_step_limit(request);
      if (!limit) return std::unexpected(winhttp_transport_failure(kWinhttpDeadlineText));
      if (!winhttp_set_limits(hop.get(), *limit) || !WinHttpReceiveResponse(hop.get(), nullptr)) {
        return std::unexpected(
            winhttp_transport_failure(winhttp_step_failure_text(GetLastError(), request, secure.flags)));
      }
      DWORD status_size = sizeof status;
      if (!WinHttpQueryHeaders(hop.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX)) {
        return std::unexpected(winhttp_transport_failure(winhttp_error_text(GetLastError())));
      }
      if (status != HTTP_STATUS_PROXY_AUTH_REQ) break;
      // The proxy asks for credentials: those of the proxy's address, once, in the scheme it
      // offers (Basic first, as libcurl chooses by default).
      DWORD offered = 0, first = 0, target = 0;
      // A second 407 means that the credentials were refused; stopping here keeps the loop from
      // offering them for ever.
      if (credentials_sent || proxy_user.empty() || !WinHttpQueryAuthSchemes(hop.get(), &offered, &first, &target)) {
        return std::unexpected(winhttp_transport_failure("The proxy asks for credentials it was not given (HTTP 407)"));
      }
      DWORD scheme = 0;
      // The order of the list is the preference: a proxy offering NTLM and Negotiate gets NTLM. If
      // none of the four is offered, scheme stays 0 and the request fails.
      for (const DWORD candidate : {WINHTTP_AUTH_SCHEME_BASIC, WINHTTP_AUTH_SCHEME_DIGEST, WINHTTP_AUTH_SCHEME_NTLM,
                                    WINHTTP_AUTH_SCHEME_NEGOTIATE}) {
        if (offered & candidate) {
          scheme = candidate;
          break;
        }
      }
      if (scheme == 0 || !WinHttpSetCredentials(hop.get(), WINHTTP_AUTH_TARGET_PROXY, scheme, proxy_user.c_str(),
                                                proxy_password.c_str(), nullptr)) {
        return std::unexpected(winhttp_transport_failure("The proxy asks for credentials in a way this client cannot "
                                                         "answer (HTTP 407)"));
      }
      credentials_sent = true;
    }
    if (winhttp_is_redirect(status)) {
      if (auto location = winhttp_header(hop.get(), WINHTTP_QUERY_LOCATION)) {
        // redirects counts the hops already followed, so the 30th redirect is still followed and
        // the 31st is refused.
        if (redirects == kWinhttpMaxRedirects) {
          return std::unexpected(winhttp_transport_failure("Maximum (" + std::to_string(kWinhttpMaxRedirects) +
                                                           ") redirects followed"));
        }
        // Location may be relative, so it is resolved against the address of this hop and not
        // against the one first requested.
        std::string next =
            https_redirect_target(url, winhttp_narrow(location->data(), location->size()));
        if (!winhttp_is_https(next)) {
          HttpsFailure failure;
          failure.kind = HttpsFailure::Kind::InsecureRedirect;
          // For this kind the text is the refused address itself, not a sentence, so the caller
          // has to word the message.
          failure.text = std::move(next);
          return std::unexpected(std::move(failure));
        }
        // The continue closes this hop's handles; the next pass starts with a fresh session, as
        // another host may call for another proxy.
        url = std::move(next);
        continue;
      }
      // A redirect that names no address is the final response, as with libcurl.
    }
    // Reached by everything that is not followed. Codes below 400 count as success, including a
    // redirect without a Location; a 404 becomes a failure that carries 404 and no body.
    if (status >= 400) {
      HttpsFailure failure;
      failure.kind = HttpsFailure::Kind::Status;
      failure.status = static_cast<std::uint16_t>(std::min<DWORD>(status, 0xffff));
      return std::unexpected(std::move(failure));
    }

    std::optional<std::uint64_t> length;
    if (auto text = winhttp_header(hop.get(), WINHTTP_QUERY_CONTENT_LENGTH)) {
      const std::string digits = winhttp_narrow(text->data(), text->size());
      std::uint64_t value = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // The whole text must be one number that fits: "1234" gives 1234, while "12x" or an
      // overflowing value leaves length empty, which only switches off the check for an early
      // close.
      if (error == std::errc() && end == digits.data() + digits.size()) length = value;
    }
    // The handshakes are over: the callback's context does not outlive this call.
    DWORD_PTR no_context = 0;
    WinHttpSetOption(hop.get(), WINHTTP_OPTION_CONTEXT_VALUE, &no_context, sizeof no_context);
    HttpsResponse response;
    // The address after all redirects, which may differ from the one requested.
    response.url = url;
    response.body = std::make_unique<WinhttpBody>(std::move(session), std::move(connection), std::move(hop), request,
                                                  length);
    return response;
  }
}

}  // namespace kelvo_base::os
