#include "kelvo_base/random.hpp"

#include <gcrypt.h>

#include <cstdlib>
#include <mutex>

#include "kelvo_base/os/system.hpp"

namespace kelvo_base::random {

void ensure_gcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!gcry_check_version(GCRYPT_VERSION)) std::abort();
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

void fill(void* buffer, std::size_t size) {
  // The system's generator first. libgcrypt's own gathers entropy on Windows by walking every
  // handle of every process in the system and every disk's statistics at its first use in a
  // process: slow, and under Wine that walk has crashed Wine's server.
  if (os::system_random(buffer, size)) return;
  ensure_gcrypt();
  gcry_randomize(buffer, size, GCRY_STRONG_RANDOM);
}

std::string alnum(std::size_t length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kCount = sizeof kAlphabet - 1;  // 62
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    unsigned char bytes[32];
    fill(bytes, sizeof bytes);
    for (unsigned char b : bytes) {
      // Rejection sampling keeps the characters uniform: 248 = 4 * 62.
      if (b >= 248) continue;
      out.push_back(kAlphabet[b % kCount]);
      if (out.size() == length) break;
    }
  }
  return out;
}

}  // namespace kelvo_base::random
