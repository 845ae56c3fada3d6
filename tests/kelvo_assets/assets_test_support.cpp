#include "assets_test_support.hpp"

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "kelvo_base/legacy_json.hpp"
#include "support/temp_dir.hpp"

namespace {
std::atomic<std::size_t> assets_largest_allocation{0};
}

// Replaced for this test program only, so that tests can show that a length read from a crafted
// file never turns into an allocation of that size. Every unaligned form is replaced, so that each
// allocation meets the matching release.
namespace {
void* assets_counted_allocation(std::size_t size) noexcept {
  std::size_t seen = assets_largest_allocation.load(std::memory_order_relaxed);
  while (size > seen && !assets_largest_allocation.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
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

void reset_largest_allocation() { assets_largest_allocation.store(0); }
std::size_t largest_allocation() { return assets_largest_allocation.load(); }

}  // namespace assets_test
