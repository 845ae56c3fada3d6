// Every document the tool reads from an installation or a request, replaced by something that is
// not a document (a FIFO without a writer, a link to an endless device, a file of 1 GiB, a link
// loop, a link to a file elsewhere), under each command that reads it, run as the real program:
// each run ends with an answer, holds no more memory than an intact run, and changes nothing
// outside the scratch installation.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../kelvo_core/desktop_installation.hpp"
#include "cli_program.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "support/child_process.hpp"
#include "support/kill_points.hpp"
#include "support/links.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace hostile_documents_test {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using core_test::DesktopInstallation;

constexpr std::uint64_t kMemoryLimit = std::uint64_t{64} << 20;
constexpr std::uint64_t kHugeFile = std::uint64_t{1} << 30;
// Only a guard against a run that would never end; the runs take well under a second.
constexpr std::chrono::milliseconds kHangGuard{60000};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

fs::path helper_program() {
  return kelvo_test::build_tree_path(kelvo_test::binary_dir() + "/src/" + KELVO_UPDATE_HELPER_NAME);
}

std::string text(const fs::path& p) { return os::path_to_utf8(p); }

// A ready installation with every document the commands below read, and the files a request
// names: all inside one scratch folder.
struct Scratch {
  DesktopInstallation inst;
  fs::path request = inst.dir / "request.json";
  fs::path proposal = inst.dir / "proposal.json";

  Scratch() {
    DesktopInstallation::write(inst.data / "runtime-state.json", R"({"format": "runtime_state", "ok": true})");
    DesktopInstallation::write(inst.data / "logs" / "kelvo.log", "2026-01-01T00:00:00Z [status] started\n");
    DesktopInstallation::write(inst.data / "logs" / "last-game-run.json",
                               R"({"format": "ostrelin_game_run_v1", "started_unix": 1, "duration_seconds": 2,)"
                               R"( "exit_code": 1})");
    DesktopInstallation::write(
        request, kelvo_base::legacy_json::dumps(
                     kelvo_base::JsonValue(kelvo_base::JsonObject{{"format", "ostrelin_kelvo_request_v1"},
                                                                  {"job", "game_language"},
                                                                  {"data_root", text(inst.data)}}),
                     {}));
    DesktopInstallation::write(proposal, R"({"format": "ostrelin_update_proposal_v1"})");
  }
};

enum class Command { Status, Repair, Backup, Inventory, Diagnostics, RunJob, Helper };

const char* name_of(Command c) {
  switch (c) {
    case Command::Status: return "status";
    case Command::Repair: return "repair";
    case Command::Backup: return "backup";
    case Command::Inventory: return "inventory";
    case Command::Diagnostics: return "diagnostics --bundle";
    case Command::RunJob: return "run-job";
    case Command::Helper: return "update helper";
  }
  return "?";
}

kelvo_test::ProgramRun run(Command c, const Scratch& s) {
  const std::vector<std::string> roots = {"--package-root", text(s.inst.package.root), "--data-root",
                                          text(s.inst.data)};
  auto with_roots = [&](std::vector<std::string> head) {
    head.insert(head.end(), roots.begin(), roots.end());
    return head;
  };
  switch (c) {
    case Command::Status: return kelvo_test::run_program(kelvo_cli_test::cli_program(), with_roots({"status"}), "", kHangGuard);
    case Command::Repair: return kelvo_test::run_program(kelvo_cli_test::cli_program(), with_roots({"repair"}), "", kHangGuard);
    case Command::Backup:
      return kelvo_test::run_program(kelvo_cli_test::cli_program(),
                                     with_roots({"backup", text(s.inst.dir / "saved.zip")}), "", kHangGuard);
    case Command::Inventory:
      return kelvo_test::run_program(kelvo_cli_test::cli_program(), with_roots({"inventory"}), "", kHangGuard);
    case Command::Diagnostics:
      return kelvo_test::run_program(kelvo_cli_test::cli_program(),
                                     with_roots({"diagnostics", "--bundle", text(s.inst.dir / "bundle.zip")}), "",
                                     kHangGuard);
    case Command::RunJob:
      return kelvo_test::run_program(kelvo_cli_test::cli_program(), {"run-job", text(s.request)}, "", kHangGuard);
    case Command::Helper: {
      kelvo_test::ScopedEnv env;
      env.set("OSTRELIN_UPDATE_PROPOSAL", text(s.proposal));
      return kelvo_test::run_program(helper_program(), {}, "", kHangGuard);
    }
  }
  return {};
}

// A document and the commands that read it. `status_when_damaged` is what the status command
// must report when the document is not one; empty when status does not read it.
struct Document {
  const char* name;
  std::function<fs::path(const Scratch&)> path;
  std::vector<Command> commands;
  std::string status_when_damaged;
};

const std::vector<Document>& documents() {
  using C = Command;
  static const std::vector<Document> all = {
      {"active-title.json", [](const Scratch& s) { return s.inst.data / "active-title.json"; },
       {C::Status, C::Backup, C::Diagnostics, C::Repair}, "repair_needed"},
      {"kelvo-state.json", [](const Scratch& s) { return s.inst.title / "kelvo-state.json"; },
       {C::Status, C::Diagnostics, C::Repair}, "repair_needed"},
      {"launch profile", [](const Scratch& s) { return s.inst.launch_profile(); },
       {C::Status, C::Inventory, C::Backup, C::Diagnostics, C::Repair}, "repair_needed"},
      {"runtime settings", [](const Scratch& s) { return s.inst.data / "config" / "Ostrelin.json"; },
       {C::Status, C::Backup, C::Repair}, "repair_needed"},
      {"runtime-state.json", [](const Scratch& s) { return s.inst.data / "runtime-state.json"; }, {C::Diagnostics}, ""},
      {"kelvo.log", [](const Scratch& s) { return s.inst.data / "logs" / "kelvo.log"; }, {C::Diagnostics}, ""},
      {"last-game-run.json", [](const Scratch& s) { return s.inst.data / "logs" / "last-game-run.json"; },
       {C::Diagnostics}, ""},
      {"job request", [](const Scratch& s) { return s.request; }, {C::RunJob}, ""},
      {"update proposal", [](const Scratch& s) { return s.proposal; }, {C::Helper}, ""},
  };
  return all;
}

// What stands at a document's name instead of the document.
enum class Variant { Fifo, DeviceLink, HugeFile, LinkLoop, OutsideLink };

// The folder beside the scratch installation that nothing may change, with a file a link can
// lead to and one that nothing names.
struct Outside {
  kelvo_test::TempDir dir;
  Outside() {
    kelvo_test::write_file(dir / "untouched.txt", "nothing here is the tool's");
    fs::create_directories(dir / "nested");
    kelvo_test::write_file(dir / "nested" / "deeper.bin", std::string(100, '\x7f'));
  }
  // Each file's SHA-256 by its relative path: the sentinel the runs must leave as it was.
  std::map<std::string, std::string> digests() const {
    std::map<std::string, std::string> out;
    for (const auto& [name, bytes] : kelvo_test::kill_points::tree(dir.path()))
      out[name] = kelvo_base::hashing::sha256_hex(std::string_view(bytes));
    return out;
  }
};

// Puts the variant at the document's name; the reason when this system cannot make it.
std::string plant(Variant v, const fs::path& doc, const Outside& outside) {
  const std::string original = kelvo_test::read_file(doc);
  fs::remove(doc);
  switch (v) {
    case Variant::Fifo: return kelvo_test::make_fifo(doc);
    case Variant::DeviceLink:
#ifdef _WIN32
      return "Windows has no /dev/zero";
#else
      return kelvo_test::make_symlink("/dev/zero", doc);
#endif
    case Variant::HugeFile: {
      kelvo_test::write_file(doc, original);
      fs::resize_file(doc, kHugeFile);  // sparse: costs no disk
      return {};
    }
    case Variant::LinkLoop: {
      fs::path other = doc;
      other += ".loop";
      if (auto why = kelvo_test::make_symlink(other, doc); !why.empty()) return why;
      return kelvo_test::make_symlink(doc, other);
    }
    case Variant::OutsideLink: {
      // An intact copy elsewhere: reading through the link is fine, writing through it is not.
      const fs::path target = outside.dir / ("copy-of-" + text(doc.filename()));
      kelvo_test::write_file(target, original);
      return kelvo_test::make_symlink(target, doc);
    }
  }
  return "unknown variant";
}

// Each command's peak memory on an intact installation, measured once.
std::uint64_t baseline_memory(Command c) {
  static std::map<Command, std::uint64_t> measured;
  if (auto found = measured.find(c); found != measured.end()) return found->second;
  Scratch s;
  return measured[c] = run(c, s).peak_memory;
}

std::string status_of(const std::string& out) {
  auto doc = kelvo_base::legacy_json::load_object(out);
  if (!doc) return "<no document>";
  const auto* status = doc->find("status");
  return status && status->as_string() ? *status->as_string() : "<no status>";
}

void check_variant(Variant v) {
  // Under the sanitizer a program keeps freed memory aside for a while, so that its figure
  // would grow with all it ever allocated: the children keep none, and their figures follow
  // what they hold.
  kelvo_test::ScopedEnv env;
  if (kSanitized) {
    const char* given = std::getenv("ASAN_OPTIONS");
    env.set("ASAN_OPTIONS", std::string(given ? given : "") + (given && *given ? ":" : "") + "quarantine_size_mb=0");
  }
  std::string skipped;
  for (const Document& doc : documents()) {
    Outside outside;
    const auto before = outside.digests();
    Scratch s;
    if (const std::string why = plant(v, doc.path(s), outside); !why.empty()) {
      skipped = why;
      continue;
    }
    const auto sentinel = outside.digests();  // the planted copy is part of it from here on
    // Repair comes last in every list: it is the one command that writes the installation.
    for (Command c : doc.commands) {
      SCOPED_TRACE(std::string(doc.name) + " under " + name_of(c));
      const kelvo_test::ProgramRun r = run(c, s);
      ASSERT_FALSE(r.timed_out) << "stood still for " << kHangGuard.count() << " ms";
      // An answer: an exit status of the program's own, and a printed document or status line.
      EXPECT_LT(r.status, 128) << r.err;
      EXPECT_FALSE(r.out.empty() && r.err.empty());
      EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
      if (c == Command::Status && !doc.status_when_damaged.empty()) {
        EXPECT_EQ(status_of(r.out), v == Variant::OutsideLink ? "ready" : doc.status_when_damaged) << r.out;
      }
      if (r.peak_memory != 0) {
        // The sanitizer's shadow memory and Wine's own inflate a program's figure: there the
        // increase over an intact run counts.
        const bool absolute = !kSanitized && !kelvo_test::running_under_wine();
        const std::uint64_t base = absolute ? 0 : baseline_memory(c);
        EXPECT_LT(r.peak_memory, base + kMemoryLimit) << "baseline " << base;
      }
      EXPECT_EQ(outside.digests(), sentinel);
    }
    if (v != Variant::OutsideLink) {
      EXPECT_EQ(outside.digests(), before);
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << "this system cannot make the case: " << skipped;
}

TEST(HostileDocuments, AFifoWithoutAWriter) { check_variant(Variant::Fifo); }
TEST(HostileDocuments, ALinkToAnEndlessDevice) { check_variant(Variant::DeviceLink); }
TEST(HostileDocuments, AFileOfOneGibibyte) { check_variant(Variant::HugeFile); }
TEST(HostileDocuments, ALinkLoop) { check_variant(Variant::LinkLoop); }
TEST(HostileDocuments, ALinkToAFileOutsideTheInstallation) { check_variant(Variant::OutsideLink); }

}  // namespace hostile_documents_test
