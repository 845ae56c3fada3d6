/*
 * Holds the hook in one atomic pointer: set_hook's release store pairs with the acquire load in
 * reach, so a reaching thread sees what the installer prepared.
 */
#include "kelvo_base/kill_point.hpp"

#include <atomic>
#include <string>

namespace kelvo_base::kill_point {

namespace {
std::atomic<Hook> installed_kill_hook{nullptr};
}  // namespace

void set_hook(Hook hook) { installed_kill_hook.store(hook, std::memory_order_release); }

void reach(std::string_view point) {
  if (Hook hook = installed_kill_hook.load(std::memory_order_acquire)) hook(point);
}

void reach(std::string_view point, std::size_t index) {
  // Loaded once: a removal after the test cannot make the call null.
  Hook hook = installed_kill_hook.load(std::memory_order_acquire);
  if (!hook) return;
  std::string name(point);
  name += '.';
  name += std::to_string(index);
  hook(name);
}

}  // namespace kelvo_base::kill_point
