/*
 * Builds the platform string from the version record that the OS layer returns. platform tries the
 * Windows record first and then the Unix one, and each form passes its pieces to join_parts, which
 * does the trimming and cleaning. The Windows form also looks up a release name in one of two
 * constant tables.
 */
#include "kelvo_native/pyplatform.hpp"

#include <array>
#include <tuple>

#include "kelvo_native/utf8.hpp"

namespace kelvo_native::pyplatform {

namespace {

struct Release {
  std::uint32_t major, minor, build;
  const char* name;
};

// Both tables must stay sorted from the highest version down, because the first row not above the
// version wins. A new release goes above the older ones, with its lowest build number.
constexpr std::array<Release, 7> kClient = {{
    {10, 1, 0, "post11"},
    {10, 0, 22000, "11"},
    {6, 4, 0, "10"},
    {6, 3, 0, "8.1"},
    {6, 2, 0, "8"},
    {6, 1, 0, "7"},
    {6, 0, 0, "Vista"},
}};

constexpr std::array<Release, 9> kServer = {{
    {10, 1, 0, "post2025Server"},
    {10, 0, 26100, "2025Server"},
    {10, 0, 20348, "2022Server"},
    {10, 0, 17763, "2019Server"},
    {6, 4, 0, "2016Server"},
    {6, 3, 0, "2012ServerR2"},
    {6, 2, 0, "2012Server"},
    {6, 1, 0, "2008ServerR2"},
    {6, 0, 0, "2008Server"},
}};

constexpr std::uint8_t kWorkstation = 1;

template <std::size_t N>
std::string first_at_or_below(const std::array<Release, N>& table, const kelvo_base::os::WindowsVersion& v) {
  for (const Release& r : table) {
    // Compares major, then minor, then build. Client 10.0.22631 is at or above the 22000 row and
    // gives "11"; 10.0.19045 passes over it and lands on 6.4.0, "10".
    if (std::tie(r.major, r.minor, r.build) <= std::tie(v.major, v.minor, v.build)) return r.name;
  }
  // An empty name is harmless in the platform string, since join_parts drops empty parts.
  return {};
}

std::string strip(const std::string& s) {
  const std::u32string cps = utf8::to_code_points(s);
  std::size_t b = 0, e = cps.size();
  while (b < e && utf8::is_python_space(cps[b])) ++b;
  while (e > b && utf8::is_python_space(cps[e - 1])) --e;
  return utf8::from_code_points(std::u32string_view(cps).substr(b, e - b));
}

// One pass from left to right that does not look again at what it has inserted. `from` must not be
// empty, or the search would never advance.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos).append(to);
    pos = hit + from.size();
  }
  out.append(s, pos);
  s = std::move(out);
}

}  // namespace

std::string join_parts(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) {
    std::string p = strip(part);
    // Tested after trimming, so a part made only of space leaves no doubled separator.
    if (p.empty()) continue;
    if (!text.empty()) text.push_back('-');
    text += p;
  }
  replace_all(text, " ", "_");
  for (const char* c : {"/", "\\", ":", ";", "\"", "(", ")"}) replace_all(text, c, "-");
  // Removed from the joined text, which can leave two separators side by side:
  // "Linux-unknown-x86_64" becomes "Linux--x86_64". The folding therefore has to come after this.
  replace_all(text, "unknown", "");
  // One pass only halves a run: "----" becomes "--", then "-". The loop stops when a pass changes
  // nothing.
  for (;;) {
    const std::string before = text;
    replace_all(text, "--", "-");
    if (text == before) break;
  }
  while (!text.empty() && text.back() == '-') text.pop_back();
  return text;
}

std::string windows_release(const kelvo_base::os::WindowsVersion& version) {
  return version.product_type == kWorkstation ? first_at_or_below(kClient, version)
                                              : first_at_or_below(kServer, version);
}

std::string windows_platform(const kelvo_base::os::WindowsVersion& version) {
  const std::string numbers =
      std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.build);
  // The major number is written even when it is 0, the minor only when it is not: "SP0", "SP1",
  // "SP1.2". A workstation at 6.1.7601 with service pack 1 gives "Windows-7-6.1.7601-SP1".
  std::string service_pack = "SP";
  service_pack += std::to_string(version.service_pack_major);
  if (version.service_pack_minor != 0) {
    service_pack += '.';
    service_pack += std::to_string(version.service_pack_minor);
  }
  return join_parts({"Windows", windows_release(version), numbers, service_pack});
}

std::string unix_platform(const kelvo_base::os::UnixVersion& version) {
  return join_parts({version.system, version.release, version.machine, "with", version.libc + version.libc_version});
}

std::string platform() {
  if (const auto w = kelvo_base::os::windows_version()) return windows_platform(*w);
  if (const auto u = kelvo_base::os::unix_version()) return unix_platform(*u);
  // With neither record available the result is an empty string, not an error.
  return {};
}

}  // namespace kelvo_native::pyplatform
