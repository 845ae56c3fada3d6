#include "kelvo_assets/catalog_cache.hpp"

#include <utility>

#include "kelvo_assets/pyvalue.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/leftovers.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/pyvalue.hpp"

namespace kelvo_assets::catalog_cache {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::fail;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;

namespace {

bool cache_is_regular_file(const fs::path& path) {
  auto status = os::status_follow(path);
  return status && status->type == os::FileType::Regular;
}

// Whether the bounded reader refused the file without reading it: larger than its limit, or no
// regular file once opened.
bool refused_unread(const fs::path& file, const os::OsError& error) {
  return kelvo_base::fsutil::is_over_limit(error) ||
         (!error.has_code() && error.text == os::not_regular_file(file).text);
}

// The cached file when its receipt names this identity and the file still has the recorded
// digest; nothing when it must be rebuilt.
Result<bool> cache_reusable(const fs::path& file, const fs::path& receipt_path, const JsonObject& identity,
                            bool tolerate_unreadable_receipt, std::uint64_t max_catalog_bytes) {
  if (!cache_is_regular_file(file) || !cache_is_regular_file(receipt_path)) return false;
  JsonObject receipt;
  if (auto loaded = kelvo_base::fsutil::load_json_object(receipt_path)) {
    receipt = std::move(*loaded);
  } else if (!tolerate_unreadable_receipt) {
    return fail(std::move(loaded).error());
  }
  const JsonValue* source = receipt.find("source");
  if (source == nullptr || !kelvo_base::pyvalue::py_eq(*source, JsonValue(identity))) return false;
  auto bytes = kelvo_base::fsutil::read_file(file, max_catalog_bytes);
  if (!bytes) {
    // The bounded reader refused it unread: no catalog this tool wrote, so a stale one.
    if (refused_unread(file, bytes.error())) return false;
    return fail(KelvoError::io("Cannot read " + os::path_to_utf8(file), std::move(bytes).error()));
  }
  const JsonValue* recorded = receipt.find("catalog_sha256");
  return recorded != nullptr && recorded->is_string() &&
         *recorded->as_string() == kelvo_base::hashing::sha256_hex(std::string_view(*bytes));
}

}  // namespace

Result<fs::path> prepare_impl(const fs::path& data_root, std::string_view cache_name, std::string_view file_name,
                              JsonObject identity, const Producer& producer, bool tolerate_unreadable_receipt,
                              std::uint64_t max_catalog_bytes) {
  const std::string key = KELVO_TRY(pyvalue::identity_key(identity));
  const fs::path folder = data_root / "cache" / os::path_from_utf8(cache_name) / key;
  const fs::path file = folder / os::path_from_utf8(file_name);
  const fs::path receipt_path = folder / "receipt.json";

  if (KELVO_TRY(cache_reusable(file, receipt_path, identity, tolerate_unreadable_receipt, max_catalog_bytes))) return file;

  Produced produced = KELVO_TRY(producer());
  // The digest-named folder is the tool's own: a file, FIFO or link at its name is removed as
  // itself, never written through.
  if (auto made = kelvo_base::fsutil::make_own_folders(data_root / "cache" / os::path_from_utf8(cache_name), folder);
      !made)
    return fail(KelvoError::io("Cannot create " + os::path_to_utf8(folder), std::move(made).error()));
  // Installs into one data root may write one cache at once; the temporaries that a stopped
  // writer left are removed by the next one that finds no other writing.
  const auto writing = KELVO_TRY(kelvo_base::leftovers::WriterLock::enter(
      folder / ".lock", [&folder] { kelvo_base::leftovers::remove_write_temporaries(folder); }));
  // A folder at the catalog's or the receipt's name, which no rename replaces, is removed as
  // itself with what it holds: both names are the cache's own.
  for (const fs::path& name : {file, receipt_path})
    if (auto cleared = kelvo_base::fsutil::remove_folder_in_the_way(name); !cleared)
      return fail(KelvoError::io("Cannot remove " + os::path_to_utf8(name), std::move(cleared).error()));
  KELVO_TRY(kelvo_base::fsutil::atomic_write_bytes(file, std::string_view(produced.bytes)));
  JsonObject receipt;
  receipt.append_new("source", JsonValue(std::move(identity)));
  receipt.append_new("summary", std::move(produced.summary));
  receipt.append_new("catalog_sha256", kelvo_base::hashing::sha256_hex(std::string_view(produced.bytes)));
  KELVO_TRY(kelvo_base::fsutil::atomic_write_json(receipt_path, JsonValue(std::move(receipt))));
  return file;
}

}  // namespace kelvo_assets::catalog_cache
