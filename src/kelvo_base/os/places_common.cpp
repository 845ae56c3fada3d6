#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/places.hpp"

namespace kelvo_base::os {

namespace detail {
// The host's system folders (places_posix.cpp, places_win32.cpp).
std::vector<SystemFolder> host_system_folders();
}  // namespace detail

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr char kListSeparator = ';';
#else
constexpr char kListSeparator = ':';
#endif

// The components of a path, "\\?\" taken off and case folded on Windows, without empty or "."
// components and without a trailing separator.
std::vector<fs::path::string_type> place_components(const fs::path& p) {
  fs::path::string_type text = p.lexically_normal().native();
#ifdef _WIN32
  const std::wstring verbatim = L"\\\\?\\";
  if (text.starts_with(verbatim)) text.erase(0, verbatim.size());
  for (auto& c : text)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
#endif
  std::vector<fs::path::string_type> out;
  for (const auto& part : fs::path(text)) {
    const auto& native = part.native();
    if (native.empty() || native == fs::path(".").native()) continue;
    // "C:" and "\" of a drive's root count as one component.
    if (!out.empty() && part == part.root_directory() && fs::path(out.back()).has_root_name()) {
      out.back() += native;
      continue;
    }
    out.push_back(native);
  }
  return out;
}

}  // namespace

std::optional<fs::path> system_folder_of(const fs::path& p) {
  std::vector<SystemFolder> folders = detail::host_system_folders();
  if (const auto extra = environment_variable("KELVO_TEST_SYSTEM_FOLDERS")) {
    std::size_t at = 0;
    while (at <= extra->size()) {
      const std::size_t end = std::min(extra->find(kListSeparator, at), extra->size());
      if (end > at) {
        fs::path folder = path_from_utf8(std::string_view(*extra).substr(at, end - at));
        if (auto real = final_path(folder)) folder = std::move(*real);
        folders.push_back({std::move(folder), SystemFolder::Tree});
      }
      at = end + 1;
    }
  }
  // The deepest folder of the list that holds the place decides.
  const auto place = place_components(p);
  const SystemFolder* deepest = nullptr;
  std::size_t depth = 0;
  for (const SystemFolder& folder : folders) {
    const auto system = place_components(folder.path);
    if (system.empty() || system.size() > place.size() || system.size() < depth) continue;
    if (folder.reach == SystemFolder::Itself && system.size() != place.size()) continue;
    if (!std::equal(system.begin(), system.end(), place.begin())) continue;
    deepest = &folder;
    depth = system.size();
  }
  if (deepest == nullptr) return std::nullopt;
  if (deepest->reach == SystemFolder::Open && depth != place.size()) return std::nullopt;
  return deepest->path;
}

}  // namespace kelvo_base::os
