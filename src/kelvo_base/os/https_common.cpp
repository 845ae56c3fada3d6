// The platform-neutral part of the HTTPS client: resolving a redirect's Location, and the
// proxy the environment names.
#include <string>
#include <string_view>

#include "kelvo_base/os/https.hpp"

namespace kelvo_base::os {

namespace {

// The scheme of a reference ("https" of "https://host/"), or empty when it has none.
std::string_view redirect_scheme_of(std::string_view text) {
  // A scheme has to begin with a letter, and the empty check comes first so that text[0] exists.
  if (text.empty() || !((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'))) return {};
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return text.substr(0, i);
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // A character no scheme can hold ends the search, so a colon later in a path or query does not
    // count: "a/b:c" stops at the slash and has no scheme.
    if (!alnum && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

std::string_view redirect_without_fragment(std::string_view text) { return text.substr(0, text.find('#')); }

// Removes "." and ".." segments from an absolute path, as a browser does.
std::string redirect_remove_dots(std::string_view path) {
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    // The search starts after the slash at i, so each segment carries its leading slash and the
    // next one begins at `end`. "/a/b/../c" grows as "/a", "/a/b", "/a", "/a/c".
    std::size_t end = path.find('/', i + 1);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(i, end - i);  // "/name"
    if (segment == "/." || segment == "/..") {
      if (segment == "/..") {
        // ".." takes back the last segment written, slash included. Above the root there is
        // nothing to take back, and `out` just stays empty.
        const std::size_t slash = out.rfind('/');
        out.erase(slash == std::string::npos ? 0 : slash);
      }
      // A final dot segment still names a folder.
      if (end == path.size()) out.push_back('/');
    } else {
      out.append(segment);
    }
    i = end;
  }
  // Only an empty path leaves `out` empty, since a last segment is either appended or, for a dot
  // segment, replaced by a slash.
  return out.empty() ? std::string("/") : out;
}

}  // namespace

std::string https_redirect_target(std::string_view base, std::string_view location) {
  location = redirect_without_fragment(location);
  base = redirect_without_fragment(base);
  // A reference with a scheme of its own, whichever it is, replaces the base whole; its dot
  // segments stay as they are.
  if (!redirect_scheme_of(location).empty()) return std::string(location);
  const std::string_view scheme = redirect_scheme_of(base);
  if (location.rfind("//", 0) == 0) return std::string(scheme) + ":" + std::string(location);

  // base = scheme "://" authority path [ "?" query ]
  std::size_t authority_start = scheme.size() + 1;
  if (base.substr(authority_start, 2) == "//") authority_start += 2;
  std::size_t path_start = base.find_first_of("/?", authority_start);
  if (path_start == std::string_view::npos) path_start = base.size();
  const std::string origin(base.substr(0, path_start));
  const std::string_view rest = base.substr(path_start);
  const std::string_view base_path = rest.substr(0, rest.find('?'));

  // An empty reference means the same address again, query included.
  if (location.empty()) return std::string(base);
  if (location.front() == '?') return origin + std::string(base_path.empty() ? "/" : base_path) + std::string(location);

  // The query is set apart before dot segments are removed, so a "/../" inside it survives.
  const std::size_t query = location.find('?');
  const std::string_view location_path = location.substr(0, query);
  const std::string_view location_query = query == std::string_view::npos ? std::string_view() : location.substr(query);
  std::string merged;
  if (location.front() == '/') {
    merged = std::string(location_path);
  } else {
    // A relative path replaces what follows the last slash of the base path: "../c" against "/a/b"
    // merges to "/a/../c", which is then reduced to "/c".
    const std::size_t slash = base_path.rfind('/');
    merged = (slash == std::string_view::npos ? std::string("/") : std::string(base_path.substr(0, slash + 1))) +
             std::string(location_path);
  }
  return origin + redirect_remove_dots(merged) + std::string(location_query);
}

}  // namespace kelvo_base::os

namespace kelvo_base::os {

namespace {

std::string proxy_env_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A host as no_proxy entries are compared with it: lower case, without a final dot or the
// brackets of an IPv6 address.
std::string proxy_env_host_key(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return proxy_env_lower(host);
}

// A loose test, enough to choose how entries match: a colon means IPv6, and digits and dots alone
// mean IPv4. Neither has subdomains.
bool proxy_env_is_ip(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  if (host.empty()) return false;
  for (const char c : host) {
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  }
  return true;
}

bool proxy_env_bypassed(std::string_view host, std::string_view list) {
  const std::string key = proxy_env_host_key(host);
  std::size_t at = 0;
  while (at < list.size()) {
    // Commas, spaces and tabs all separate, in any mix; the empty entries between neighbouring
    // separators are skipped.
    std::size_t end = list.find_first_of(", \t", at);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(at, end - at);
    at = end + 1;
    if (entry.empty()) continue;
    // The star counts only as a whole entry; in "*.example.com" it is an ordinary character.
    if (entry == "*") return true;
    while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    const std::string pattern = proxy_env_host_key(entry);
    if (pattern.empty()) continue;
    if (key == pattern) return true;
    // The suffix has to begin at a dot. For "example.com", the host "api.example.com" has one at
    // index 15 - 11 - 1 = 3 and matches, while "badexample.com" has a "d" there and does not. The
    // size test keeps that index from wrapping below zero.
    if (!proxy_env_is_ip(key) && key.size() > pattern.size() && key.ends_with(pattern) &&
        key[key.size() - pattern.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

int proxy_env_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string proxy_env_unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A percent sign without two hex digits after it is kept as it stands. "%41" gives 4 * 16 + 1
    // = 65, the letter A.
    if (text[i] == '%' && i + 2 < text.size() && proxy_env_hex(text[i + 1]) >= 0 && proxy_env_hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(proxy_env_hex(text[i + 1]) * 16 + proxy_env_hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::expected<HttpsEnvironmentProxy, std::string> proxy_env_parse(std::string_view name, std::string_view value) {
  const auto refuse = [&](const std::string& why) {
    return std::unexpected("The proxy \"" + std::string(value) + "\" of " + std::string(name) + " " + why);
  };
  std::string_view rest = value;
  // A value without a scheme, such as "host:3128", is taken as an HTTP proxy.
  if (const std::size_t scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    const std::string scheme = proxy_env_lower(rest.substr(0, scheme_end));
    if (scheme != "http") return refuse("is not an HTTP proxy, the only kind this client can use");
    rest.remove_prefix(scheme_end + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  HttpsEnvironmentProxy proxy;
  // The last "@" ends the credentials and the first colon in them ends the user, so "u:p@q@h"
  // gives the password "p@q". Decoding comes after the split, so an escaped colon or "@" never
  // separates.
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    proxy.user = proxy_env_unescape(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) proxy.password = proxy_env_unescape(userinfo.substr(colon + 1));
    rest.remove_prefix(at + 1);
  }
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return refuse("has an unclosed IPv6 address");
    proxy.host = std::string(rest.substr(0, close + 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() != ':') return refuse("has text after its IPv6 address");
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const std::size_t colon = rest.rfind(':');
    proxy.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (proxy.host.empty() || proxy.host == "[]") return refuse("names no host");
  // With no port, or nothing after the colon, the struct's default port stays.
  if (!port.empty()) {
    unsigned number = 0;
    for (const char c : port) {
      // Testing the range before each further digit keeps `number` at 655359 or less, so a long
      // run of digits cannot overflow it; the test after the loop catches the last digit.
      if (c < '0' || c > '9' || number > 65535) return refuse("has a bad port");
      number = number * 10 + static_cast<unsigned>(c - '0');
    }
    if (number == 0 || number > 65535) return refuse("has a bad port");
    proxy.port = static_cast<std::uint16_t>(number);
  }
  return proxy;
}

}  // namespace

std::expected<std::optional<HttpsEnvironmentProxy>, std::string> https_environment_proxy(std::string_view host,
                                                                                         EnvLookup environment) {
  // The first variable with a value decides: if it cannot be used, the error is returned and the
  // later names are not tried.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const auto value = environment(name);
    if (!value || value->empty()) continue;
    std::optional<std::string> bypass = environment("no_proxy");
    // The upper-case name is asked only when the lower-case one gives no value at all; an empty
    // value still counts as one.
    if (!bypass) bypass = environment("NO_PROXY");
    // The bypass is checked before the proxy is parsed, so a malformed proxy value is no error for
    // a listed host.
    if (bypass && proxy_env_bypassed(host, *bypass)) return std::nullopt;
    auto proxy = proxy_env_parse(name, *value);
    if (!proxy) return std::unexpected(std::move(proxy.error()));
    return std::optional<HttpsEnvironmentProxy>(std::move(*proxy));
  }
  return std::nullopt;
}

}  // namespace kelvo_base::os
