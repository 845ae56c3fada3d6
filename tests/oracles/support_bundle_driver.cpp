// Writes a support bundle of a small synthetic installation into the folder given as the
// argument, for support_bundle_oracle.py: logs with carriage returns, a log longer than the
// member limit, a JSON record, a text record, a planned file that is gone when the bundle is
// written, and an omitted one. Prints what the oracle needs: the bundle's name, the report,
// the roots' texts and labels, and the logs' member names with their files.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/diagnostics/bundle_plan.hpp"
#include "kelvo_core/diagnostics/bundle_writer.hpp"
#include "kelvo_core/diagnostics/sources.hpp"

namespace fs = std::filesystem;
namespace dg = kelvo_core::diagnostics;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

namespace {

void driver_write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: support_bundle_driver FOLDER\n");
    return 2;
  }
  const fs::path folder = kelvo_base::os::path_from_utf8(argv[1]);
  dg::Sources s;
  s.package_root = s.activation_root = folder / "pkg";
  s.data_root = folder / "pkg" / "data";
  s.game_logs = folder / "pkg" / "logs";
  s.kelvo_logs = folder / "pkg" / "data" / "logs";
  s.platform = "linux_portable";
  const std::string pkg = kelvo_base::os::path_to_utf8(s.package_root);
  const std::string data = kelvo_base::os::path_to_utf8(s.data_root);

  driver_write(s.kelvo_logs / "kelvo.log", "t [install] opened " + data + "/x\r\nt [install] done\r\n");
  std::string big = "first line cut away\n";
  for (int i = 0; big.size() < 2097152 + 5000; ++i) big += "line " + std::to_string(i) + " in " + pkg + "/y\n";
  driver_write(s.game_logs / "dir3o_native_game.log", big);
  driver_write(s.game_logs / "native-stderr.log", "");
  driver_write(s.kelvo_logs / "last-game-run.json",
               "{\"z\": [1, 2.5, null], \"a\": " + kelvo_base::legacy_json::dumps(JsonValue(pkg + "/k"), {}) + "}");
  driver_write(s.kelvo_logs / "preflight-error.json", "not json " + data);
  driver_write(s.game_logs / "last-recovery.json", "{}");
  driver_write(s.game_logs / "early-errors.log", "");
  fs::resize_file(s.game_logs / "early-errors.log", 10);

  dg::BundlePlan plan = dg::plan_bundle(s, "Report text\n");
  plan.omitted.emplace_back("game-logs/old.log", "larger than 2 MB");
  fs::remove(s.game_logs / "last-recovery.json");
  auto summary = dg::write_bundle(plan, folder / "out" / "bundle.zip");
  if (!summary) {
    std::fprintf(stderr, "write_bundle: %s\n", summary.error().message.c_str());
    return 1;
  }
  JsonArray logs;
  for (const dg::Member& m : plan.members)
    if (const auto* tail = std::get_if<dg::LogTail>(&m.source))
    {
      // "/"-separated, so that the oracle on the host finds it under either build.
      std::string file = kelvo_base::os::path_to_utf8(fs::relative(tail->path, folder));
      for (char& c : file)
        if (c == '\\') c = '/';
      logs.push_back(JsonValue(JsonObject{{"name", m.name}, {"file", file}}));
    }
  JsonArray members;
  for (const std::string& name : summary->members) members.push_back(JsonValue(name));
  const JsonValue out(JsonObject{{"bundle", "out/bundle.zip"},
                                 {"bytes", summary->bytes},
                                 {"members", std::move(members)},
                                 {"report", "Report text\n"},
                                 {"roots", JsonArray{JsonValue(JsonArray{data, "<data>"}),
                                                     JsonValue(JsonArray{pkg, "<package>"})}},
                                 {"logs", std::move(logs)}});
  std::fputs(kelvo_base::legacy_json::compact_line_bytes(out).c_str(), stdout);
  return 0;
}
