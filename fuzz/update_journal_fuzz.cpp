// libFuzzer target: any bytes as an update journal and as an update result file, each read
// from a scratch activation root. A journal may be refused, only with its own messages; a loaded
// one must give only safe member paths, a root runtime inside the root, an old-bytes path inside
// the update folder for every change, and a validated journal a staging folder directly inside
// the root. The result reader may answer only a document of its own format.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/path_safety.hpp"
#include "kelvo_core/installation/update_gate.hpp"
#include "kelvo_core/update/package_inventory.hpp"
#include "kelvo_core/update/update_journal.hpp"
#include "kelvo_core/update/update_result.hpp"

namespace fs = std::filesystem;
namespace journal = kelvo_core::update_journal;

namespace {

const fs::path& scratch_root() {
  static const fs::path root = [] {
    fs::path p = fs::temp_directory_path() / ("kelvo-journal-fuzz-" + std::to_string(kelvo_base::os::current_pid())) /
                 "Ostrelin";
    fs::create_directories(kelvo_core::update_gate::update_directory(p));
    return p;
  }();
  return root;
}

void put(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool is_own_refusal(const kelvo_base::KelvoError& e) {
  return e.kind == kelvo_base::ErrorKind::RecoveryRequired && e.operation == kelvo_base::ErrorOperation::Update &&
         e.reason == kelvo_base::ErrorReason::RollbackFailure && e.paths.empty();
}

bool below(const fs::path& p, const fs::path& base) {
  auto rest = kelvo_catalog::paths::relative_within(p, base);
  if (!rest || rest->empty()) return false;
  for (const fs::path& part : *rest)
    if (part == ".." || part == "." || part.empty()) return false;
  return true;
}

void check_journal(const fs::path& root) {
  auto loaded = journal::Journal::load(root);
  if (!loaded) {
    const std::string& m = loaded.error().message;
    if (!is_own_refusal(loaded.error()) || (m != journal::kUnreadable && m != journal::kUnsupportedFormat))
      std::abort();
    return;
  }
  if (!*loaded) std::abort();  // the file is there
  const journal::Journal& j = **loaded;
  (void)j.state();
  (void)j.id();
  (void)journal::result_value(j, journal::kStatusUpdated, std::nullopt);
  const fs::path old_folder = kelvo_core::update_gate::update_directory(root) / "old";
  auto entries = j.entries();
  if (entries) {
    for (const journal::Entry& e : *entries) {
      if (!kelvo_core::package_inventory::check_member_path(e.path)) std::abort();
      if (journal::Entry::parse(e.to_value()) != e) std::abort();
      auto old = journal::old_path(root, e.path);
      if (!old || !below(*old, old_folder)) std::abort();
    }
  } else if (!is_own_refusal(entries.error())) {
    std::abort();
  }
  auto runtime = j.root_runtime();
  if (runtime && *runtime && (!kelvo_core::package_inventory::check_member_path((*runtime)->path) ||
                              !below(*journal::old_path(root, (*runtime)->path), old_folder)))
    std::abort();
  if (!runtime && !is_own_refusal(runtime.error())) std::abort();
  auto valid = j.validate(root);
  if (valid) {
    if (!entries || !runtime) std::abort();
    const fs::path staging = kelvo_base::os::path_from_utf8(j.text("staging"));
    if (!below(staging, root)) std::abort();
  } else if (!is_own_refusal(valid.error())) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const fs::path& root = scratch_root();
  put(kelvo_core::update_gate::journal_path(root), bytes);
  check_journal(root);

  const fs::path result = journal::result_path(root);
  put(result, bytes);
  auto read = kelvo_core::update::read_result(result);
  if (read) {
    const kelvo_base::JsonValue* format = read->find("format");
    if (!format || !format->is_string() || *format->as_string() != journal::kResultFormat) std::abort();
  }
  return 0;
}
