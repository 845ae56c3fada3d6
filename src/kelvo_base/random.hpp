#pragma once
// Random bytes and names from the system's random generator (libgcrypt's when it fails).
#include <cstddef>
#include <string>

namespace kelvo_base::random {

// Makes libgcrypt ready for use; safe to call from any thread, any number of times.
void ensure_gcrypt();

void fill(void* buffer, std::size_t size);
// `length` characters drawn from A-Z, a-z and 0-9.
std::string alnum(std::size_t length);

}  // namespace kelvo_base::random
