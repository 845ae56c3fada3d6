#include "kelvo_mods/user_textures.hpp"

#include <system_error>
#include <vector>

#include "kelvo_base/os/files.hpp"

namespace kelvo_mods::user_textures {

namespace fs = std::filesystem;

std::uint64_t count_files(const fs::path& folder, std::uint64_t limit) {
  std::uint64_t count = 0;
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      const auto own = kelvo_base::os::attributes_nofollow(it->path());
      if (own && !own->is_link) {
        if (own->is_directory) {
          pending.push_back(it->path());
        } else if (++count >= limit) {
          return count;
        }
      }
    }
    // A listing that fails part-way keeps what it counted; the rest of the folder is unreadable.
  }
  return count;
}

}  // namespace kelvo_mods::user_textures
