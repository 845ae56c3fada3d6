// Diagnostics and the support bundle, run as the real program on an installed package where
// every file of the installation they read is a link to a file outside it: the links are listed
// as links, and not one byte of what they lead to reaches the report, the answer or the bundle.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/zip_reader.hpp"
#include "kelvo_core/diagnostics/bundle_plan.hpp"
#include "kelvo_core/diagnostics/sources.hpp"
#include "kelvo_core/installation/inventory.hpp"
#include "kelvo_prepare/paths.hpp"
#include "cli_files.hpp"
#include "cli_program.hpp"
#include "support/installed_package_suite.hpp"
#include "support/json_print.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace own_file_links_test {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace dg = kelvo_core::diagnostics;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_cli_test::put_file;
using kelvo_cli_test::run_cli_document;

class OwnFileLinks : public kelvo_test::InstalledPackageSuite<OwnFileLinks> {};

std::string u8(const fs::path& p) { return os::path_to_utf8(p); }

// Every member of an archive with its bytes.
std::map<std::string, std::string> unzipped(const fs::path& zip) {
  std::map<std::string, std::string> out;
  auto file = os::File::open_read(zip);
  EXPECT_TRUE(file.has_value()) << u8(zip);
  if (!file) return out;
  auto archive = kelvo_base::zip::Archive::open(std::move(*file));
  EXPECT_TRUE(archive.has_value()) << u8(zip);
  if (!archive) return out;
  for (std::size_t i = 0; i < archive->size(); ++i) {
    auto reader = archive->open_entry(i);
    EXPECT_TRUE(reader.has_value());
    if (!reader) break;
    std::string bytes, chunk(65536, '\0');
    for (;;) {
      auto got = reader->read(chunk.data(), chunk.size());
      EXPECT_TRUE(got.has_value());
      if (!got || *got == 0) break;
      bytes.append(chunk.data(), *got);
    }
    out.emplace((*archive->entry(i))->raw_name, std::move(bytes));
  }
  return out;
}

// What a file outside holds in place of one of the installation's: the installation's own
// document with the marker added where it is a JSON object (so that everything that reads it
// through the link still finds the installation as it was), else a record or log whose every
// field and line the report would quote.
std::string outside_bytes(const fs::path& own, const std::string& marker) {
  if (fs::is_regular_file(own))
    if (auto document = kelvo_base::legacy_json::load_object(kelvo_test::read_file(own))) {
      document->insert_or_assign("outside", marker);
      return kelvo_base::legacy_json::dumps(JsonValue(std::move(*document)), {});
    }
  if (own.extension() == ".json")
    return R"({"format": "ostrelin_display_recovery_v1", "time": ")" + marker + R"(", "reason": ")" + marker +
           R"(", "fields": [")" + marker + R"("], "message": ")" + marker + R"(", "error": ")" + marker + "\"}";
  return "DIR3O Vulkan device [" + marker + "]\n2026-01-01 job-" + marker + " " + marker + "\nOSTRELIN_FATAL " +
         marker + "\n";
}

TEST_F(OwnFileLinks, NoByteOfAFileALinkLeadsToReachesTheReportOrTheBundle) {
  kelvo_test::TempDir scratch;
  const fs::path out = *kelvo_prepare::paths::resolve(scratch.path());
  const std::string package = package_text();

  // The files diagnostics read, from the bundle's own list of them.
  kelvo_core::inventory::InventoryRequest request;
  request.package_root = setup_->package.root;
  request.sizes = false;
  const auto inventory = kelvo_core::inventory::inventory_of(request);
  ASSERT_TRUE(inventory.has_value()) << inventory.error().message;
  const std::vector<dg::BundleCandidate> candidates =
      dg::bundle_candidates(dg::Sources::from_inventory(*inventory));
  ASSERT_FALSE(candidates.empty());

  // Each becomes a link to a file outside with a marker of its own; what stood there is kept.
  std::map<std::string, std::string> markers;  // candidate name -> marker
  std::vector<std::pair<fs::path, fs::path>> kept;  // own path -> where it was put aside
  std::map<std::string, bool> planted;              // by path text: one link per path
  std::size_t n = 0;
  for (const dg::BundleCandidate& candidate : candidates) {
    const std::string marker = "OUTSIDE-MARK-" + std::to_string(n) + "-q7ZrW";
    const fs::path outside = out / "outside" / ("file-" + std::to_string(n++));
    put_file(outside, outside_bytes(candidate.path, marker));
    if (planted.contains(u8(candidate.path))) continue;
    fs::create_directories(candidate.path.parent_path());
    if (fs::exists(fs::symlink_status(candidate.path))) {
      const fs::path aside = out / "kept" / std::to_string(kept.size());
      fs::create_directories(aside.parent_path());
      fs::rename(candidate.path, aside);
      kept.emplace_back(candidate.path, aside);
    }
    if (const std::string why = kelvo_test::make_symlink(outside, candidate.path); !why.empty()) {
      for (const auto& [own, aside] : kept) fs::rename(aside, own);
      GTEST_SKIP() << "links cannot be made here: " << why;
    }
    planted[u8(candidate.path)] = true;
    markers[candidate.name] = marker;
  }

  const fs::path bundle = out / "bundle.zip";
  const auto answered = run_cli_document({"diagnostics", "--package-root", package, "--bundle", u8(bundle)});
  EXPECT_EQ(answered.status, 0) << answered.out << answered.err;
  const std::map<std::string, std::string> members = unzipped(bundle);
  EXPECT_TRUE(members.contains("diagnostics.txt"));
  for (const auto& [name, marker] : markers) {
    SCOPED_TRACE(name);
    EXPECT_EQ(answered.out.find(marker), std::string::npos) << answered.out;
    EXPECT_EQ(answered.err.find(marker), std::string::npos) << answered.err;
    for (const auto& [member, bytes] : members) EXPECT_EQ(bytes.find(marker), std::string::npos) << member;
    EXPECT_FALSE(members.contains(name));
  }

  // The manifest and the plan in the answer name each link as one.
  const auto manifest = kelvo_base::legacy_json::load_object(members.count("manifest.json") ? members.at("manifest.json") : "");
  ASSERT_TRUE(manifest.has_value());
  std::map<std::string, std::string> omitted;
  for (const JsonValue& item : *manifest->find("omitted")->as_array())
    omitted[*item.as_object()->find("name")->as_string()] = *item.as_object()->find("reason")->as_string();
  std::map<std::string, std::string> planned_omitted;
  for (const JsonValue& item : *answered.doc.find("bundle_plan")->as_object()->find("omitted")->as_array())
    planned_omitted[*item.as_object()->find("name")->as_string()] = *item.as_object()->find("reason")->as_string();
  EXPECT_EQ(planned_omitted, omitted);
  for (const auto& [name, marker] : markers) EXPECT_EQ(omitted[name], std::string(dg::kLinkNotFollowed)) << name;

  // The report alone, without a bundle, reads nothing through them either.
  const auto report = run_cli_document({"diagnostics", "--package-root", package});
  for (const auto& [name, marker] : markers) EXPECT_EQ(report.out.find(marker), std::string::npos) << name;

  for (const auto& [path, ignored] : planted) fs::remove(os::path_from_utf8(path));
  for (const auto& [own, aside] : kept) fs::rename(aside, own);
}

}  // namespace own_file_links_test
