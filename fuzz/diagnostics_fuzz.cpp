// libFuzzer target: any bytes as the diagnostics request, as the last-game-run record or as
// the last-recovery record of a scratch installation; the first byte chooses. The request is
// only parsed (a parsed request would make the target write a bundle wherever it names). A
// refusal always has a message and the request_validation operation unless the inventory set
// its own; an accepted bundle path is never empty. A game run read from a record writes a
// record that reads back as the same run, and its words and notices never fail.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/diagnostics/game_run.hpp"
#include "kelvo_core/diagnostics/request.hpp"
#include "kelvo_core/diagnostics/sources.hpp"

namespace fs = std::filesystem;
namespace dg = kelvo_core::diagnostics;

namespace {

const dg::Sources& diagnostics_fuzz_sources() {
  static const dg::Sources sources = [] {
    const fs::path root =
        fs::temp_directory_path() / ("kelvo-diagnostics-fuzz-" + std::to_string(kelvo_base::os::current_pid()));
    dg::Sources s;
    s.package_root = s.activation_root = root / "pkg";
    s.data_root = root / "pkg" / "data";
    s.game_logs = root / "pkg" / "logs";
    s.kelvo_logs = root / "pkg" / "data" / "logs";
    fs::create_directories(s.game_logs);
    fs::create_directories(s.kelvo_logs);
    return s;
  }();
  return sources;
}

void diagnostics_fuzz_write(const fs::path& target, std::string_view bytes) {
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const dg::Sources& s = diagnostics_fuzz_sources();
  switch (data[0] % 3) {
    case 0: {
      auto request = dg::parse_request(bytes);
      if (!request) {
        if (request.error().message.empty() || !request.error().operation) std::abort();
      } else if (request->bundle && request->bundle->empty()) {
        std::abort();
      }
      return 0;
    }
    case 1: {
      diagnostics_fuzz_write(s.kelvo_logs / "last-game-run.json", bytes);
      auto run = dg::last_game_run(s);
      if (!run) return 0;
      const kelvo_base::JsonValue value = run->to_value();
      auto again = dg::GameRun::from_value(*value.as_object());
      if (!again || again->started != run->started || again->exit_code != run->exit_code ||
          again->duration != run->duration)
        std::abort();
      if (dg::exit_meaning(run->exit_code).empty() || dg::code_text(run->exit_code).empty()) std::abort();
      (void)dg::game_exit_notice(s, *run);
      return 0;
    }
    default: {
      diagnostics_fuzz_write(s.game_logs / "last-recovery.json", bytes);
      auto recovery = dg::last_recovery(s);
      if (!recovery) return 0;
      const std::string line = kelvo_base::legacy_json::compact_line_bytes(dg::recovery_notice(*recovery));
      if (!kelvo_base::legacy_json::parse(line)) std::abort();
      return 0;
    }
  }
}
