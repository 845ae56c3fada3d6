#pragma once
// Which processes hold a file, as texts to show the user: a best-effort diagnosis that never
// fails, used to tell the user which programs to close.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_base::file_holders {

// One text per holding process, "<name> (process <pid>)", in the order the system reports
// them; empty when nothing holds the file, the path is empty or cannot be made absolute, or
// the question cannot be answered.
std::vector<std::string> processes_using(const std::filesystem::path& path);

// "<name> (process <pid>)"; an empty name leaves nothing in front.
std::string describe(std::string_view name, std::uint32_t pid);

}  // namespace kelvo_base::file_holders
