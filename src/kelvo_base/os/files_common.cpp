// The platform-neutral part of the file layer: text conversions and the locked-file rule.
#include "kelvo_base/utf8.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/holders.hpp"

#include <atomic>

namespace kelvo_base::os {

namespace detail {
std::atomic<std::uint64_t> g_bytes_read{0};
std::atomic<DurabilityHook> g_durability_hook{nullptr};

void observe_durability(DurabilityCall call, const std::filesystem::path& path) {
  // Loads the pointer once, so a hook removed between the test and the call cannot turn into a
  // null call; acquire pairs with the release store in `set_durability_hook`.
  if (DurabilityHook hook = g_durability_hook.load(std::memory_order_acquire)) hook(call, path);
}

std::atomic<FlushSyscallCaller> g_flush_syscall_caller{nullptr};

int flush_syscall(FlushSyscall call, File::Native handle) {
  if (FlushSyscallCaller caller = g_flush_syscall_caller.load(std::memory_order_acquire)) return caller(call, handle);
  return system_flush(call, handle);
}
}  // namespace detail

std::uint64_t bytes_read_total() { return detail::g_bytes_read.load(std::memory_order_relaxed); }

void set_durability_hook(DurabilityHook hook) { detail::g_durability_hook.store(hook, std::memory_order_release); }

void set_flush_syscall_caller(FlushSyscallCaller caller) {
  detail::g_flush_syscall_caller.store(caller, std::memory_order_release);
}

void WriteBarrier::add(const std::filesystem::path& path) {
  names_ += path.native();
  // The terminator keeps names apart: "a" and "bc" are stored as a, NUL, b, c, NUL. Even an empty
  // path adds its NUL, so `empty()` turns false.
  names_ += std::filesystem::path::value_type{};
}

OsError not_regular_file(const std::filesystem::path& p) {
  return OsError::custom(IoClass::InvalidData, path_to_utf8(p) + " is not a regular file");
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Expects a scalar value up to 0x10FFFF and checks nothing. U+1F600 less 0x10000 is 0xF600, whose
// top ten bits 0x3D give 0xD83D and low ten bits 0x200 give 0xDE00.
void append_utf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

}  // namespace

// Each maximal ill-formed subsequence becomes one U+FFFD (the Unicode recommendation), so
// overlong forms, encoded surrogates and truncated sequences never reach a Windows path.
std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // Enough for the worst case: no sequence yields more units than it has bytes (four bytes give
  // two).
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    // Bounds for the second byte only. Narrowing them after E0 and F0 shuts out overlong forms,
    // after ED the surrogates, after F4 values above 0x10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      cp = b0 & 0x0F;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      cp = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      // A stray continuation byte, C0, C1 or F5 and up can start no sequence, so it is replaced
      // alone.
      append_utf16(out, kReplacement);
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j < len && i + j < n; ++j) {
      const auto b = static_cast<unsigned char>(text[i + j]);
      const unsigned char min = j == 1 ? lo : 0x80;
      const unsigned char max = j == 1 ? hi : 0xBF;
      if (b < min || b > max) break;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (j < len) {
      append_utf16(out, kReplacement);
      // Skips only the accepted bytes, so the offending one is read again as a start: E2 82 41
      // becomes U+FFFD and then "A".
      i += j;
      continue;
    }
    append_utf16(out, cp);
    i += len;
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600; the extra increment then steps past
      // the low half.
      u = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = kReplacement;
    }
    kelvo_base::utf8::append(out, u);
  }
  return out;
}

bool is_locked_failure(const OsError& e) {
  switch (e.family) {
    case CodeFamily::Windows:
      // 32 and 33 are compared as raw codes, so they count whatever class the error carries.
      return e.code == 32 || e.code == 33 || e.klass == IoClass::PermissionDenied;
    case CodeFamily::Errno:
      return e.klass == IoClass::ResourceBusy || e.klass == IoClass::ExecutableFileBusy;
    case CodeFamily::None:
      break;
  }
  // A class-only error follows the rule of the host it was raised on.
  if (host_family() == HostFamily::Windows) return e.klass == IoClass::PermissionDenied;
  return e.klass == IoClass::ResourceBusy || e.klass == IoClass::ExecutableFileBusy;
}

}  // namespace kelvo_base::os
