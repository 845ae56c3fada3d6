#pragma once
// The entry of ostrelin-kelvo: the choice between the install-worker mode and the
// subcommands, and one subcommand run from its parsed record to its exit status.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace kelvo_base::os {
struct ProcessArgument;
}
namespace kelvo_core::inventory {
struct Inventory;
}
namespace kelvo_core::install {
enum class PackageUse;
}

namespace ostrelin_kelvo {

class Console;

// The whole argument list (the program first) → exit status.
int main(std::span<const kelvo_base::os::ProcessArgument> args, Console& console);

// The --package-root value unchanged, else the package that holds the running executable;
// the message when the executable cannot be located.
std::expected<std::filesystem::path, std::string> package_root(const std::optional<std::filesystem::path>& option);

// The inventory of the installation that backup and restore work on: the package root as
// above, checked for the use the command makes of it (kelvo_core::install::check_package_root),
// then the inventory of the desktop installation with the data-root option, sizes not
// measured. A failure is its message alone.
std::expected<kelvo_core::inventory::Inventory, std::string> installation_inventory(
    const std::optional<std::filesystem::path>& package_root_option,
    const std::optional<std::filesystem::path>& data_root_option,
    kelvo_core::install::PackageUse use);

// A request or an explain input is read whole, but never more than this: anything larger is
// no request, and reading it without bound could take all memory.
inline constexpr std::size_t kMaxInputBytes = 16 * 1024 * 1024;

}  // namespace ostrelin_kelvo
