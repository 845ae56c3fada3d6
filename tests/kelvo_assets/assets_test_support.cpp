/*
 * Replaces the global operator new and delete with malloc and free so that the largest size asked
 * for can be recorded, and turns folder trees into text snapshots that tests compare before and
 * after a call. The peak is one value for the whole process: a test resets it, runs the code and
 * then reads it, and allocations by other threads in between count too. Snapshots and ageing share
 * one recursive walk, which reports links but does not enter them.
 */
#include "assets_test_support.hpp"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "support/file_times.hpp"
#include "support/temp_dir.hpp"

namespace {
// Constant-initialised, so it is ready even for allocations made by static constructors that run
// before main.
std::atomic<std::size_t> assets_largest_allocation{0};
}

// Replaced for this test program only, so that tests can show that a length read from a crafted
// file never turns into an allocation of that size. Every unaligned form is replaced, so that each
// allocation meets the matching release.
namespace {
// Raises the peak to `size` if that is larger, before malloc runs, so a request that fails still
// counts. A failed exchange reloads `seen`: with 100 recorded and 300 asked for, another thread
// storing 500 first makes `seen` 500 and ends the loop.
void* assets_counted_allocation(std::size_t size) noexcept {
  std::size_t seen = assets_largest_allocation.load(std::memory_order_relaxed);
  while (size > seen && !assets_largest_allocation.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
  // malloc(0) may return null, which the callers would take for exhausted memory.
  return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

void* operator new(std::size_t size) {
  if (void* p = assets_counted_allocation(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = assets_counted_allocation(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return assets_counted_allocation(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return assets_counted_allocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace assets_test {

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  kelvo_test::write_file(path, std::string(bytes.begin(), bytes.end()));
}

std::vector<std::uint8_t> to_bytes(std::string_view text) { return {text.begin(), text.end()}; }

namespace {
std::string assets_entry_state(const std::filesystem::path& p) {
  const auto attributes = kelvo_base::os::attributes_nofollow(p);
  if (!attributes) return "<unreadable>";
  if (attributes->is_link) return "<link>";
  const auto status = kelvo_base::os::status_follow(p);
  if (!status) return "<unreadable>";
  std::string out = attributes->is_directory ? "<folder> " : "<file> ";
  out.append(std::to_string(status->last_write.seconds)).append(1, '.');
  out.append(std::to_string(status->last_write.nanoseconds));
  if (!attributes->is_directory) out.append(1, ' ').append(kelvo_base::hashing::sha256_hex(kelvo_test::read_file(p)));
  return out;
}

// Folders to descend into: real folders only, never a link.
bool assets_is_real_folder(const std::filesystem::path& p) {
  const auto attributes = kelvo_base::os::attributes_nofollow(p);
  return attributes && attributes->is_directory && !attributes->is_link;
}

void assets_walk(const std::filesystem::path& root, const std::filesystem::path& folder,
                 const std::function<void(const std::filesystem::path&, const std::string&)>& visit) {
  std::error_code ec;
  // The error code keeps the iterator from throwing: a folder that cannot be opened or read
  // further just ends its loop, and entries already visited stay reported.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Relative to `root`, not to `folder`, so that equal names at different depths get different
    // keys, such as "a/x" and "b/x".
    std::string name = kelvo_base::os::path_to_utf8(it->path().lexically_relative(root));
    for (char& c : name)
      if (c == '\\') c = '/';
    visit(it->path(), name);
    if (assets_is_real_folder(it->path())) assets_walk(root, it->path(), visit);
  }
}
}  // namespace

std::map<std::string, std::string> tree_state(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  // The root has its own entry, so a missing root still gives a state to compare.
  out["."] = assets_entry_state(root);
  if (assets_is_real_folder(root))
    assets_walk(root, root, [&](const std::filesystem::path& p, const std::string& name) { out[name] = assets_entry_state(p); });
  return out;
}

void age_tree(const std::filesystem::path& root) {
  const auto age = [](const std::filesystem::path& p) {
    const auto attributes = kelvo_base::os::attributes_nofollow(p);
    if (!attributes || attributes->is_link) return;
    const std::string failed = kelvo_test::set_last_write_time(p, 1'000'000'000, 0);
    // Going on with a fresh time could let a later rewrite pass unnoticed, so the failure ends the
    // test.
    if (!failed.empty()) throw std::runtime_error(std::string("cannot age ").append(kelvo_base::os::path_to_utf8(p)).append(": ").append(failed));
  };
  if (assets_is_real_folder(root)) assets_walk(root, root, [&](const std::filesystem::path& p, const std::string&) { age(p); });
  age(root);
}

void reset_largest_allocation() { assets_largest_allocation.store(0); }
std::size_t largest_allocation() { return assets_largest_allocation.load(); }

}  // namespace assets_test
