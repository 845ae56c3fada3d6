// The platform-neutral part of the HTTPS client: resolving a redirect's Location.
#include <string>
#include <string_view>

#include "kelvo_base/os/https.hpp"

namespace kelvo_base::os {

namespace {

// The scheme of a reference ("https" of "https://host/"), or empty when it has none.
std::string_view redirect_scheme_of(std::string_view text) {
  if (text.empty() || !((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'))) return {};
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return text.substr(0, i);
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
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
    std::size_t end = path.find('/', i + 1);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(i, end - i);  // "/name"
    if (segment == "/." || segment == "/..") {
      if (segment == "/..") {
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
  return out.empty() ? std::string("/") : out;
}

}  // namespace

std::string https_redirect_target(std::string_view base, std::string_view location) {
  location = redirect_without_fragment(location);
  base = redirect_without_fragment(base);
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

  if (location.empty()) return std::string(base);
  if (location.front() == '?') return origin + std::string(base_path.empty() ? "/" : base_path) + std::string(location);

  const std::size_t query = location.find('?');
  const std::string_view location_path = location.substr(0, query);
  const std::string_view location_query = query == std::string_view::npos ? std::string_view() : location.substr(query);
  std::string merged;
  if (location.front() == '/') {
    merged = std::string(location_path);
  } else {
    const std::size_t slash = base_path.rfind('/');
    merged = (slash == std::string_view::npos ? std::string("/") : std::string(base_path.substr(0, slash + 1))) +
             std::string(location_path);
  }
  return origin + redirect_remove_dots(merged) + std::string(location_query);
}

}  // namespace kelvo_base::os
