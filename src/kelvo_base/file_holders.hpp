#pragma once
// Which processes hold a file, as texts to show the user, and whether the question was
// answered in full. It never fails: a question that cannot be answered is an incomplete answer.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_base::file_holders {

struct Holders {
  // One text per holding process found, "<name> (process <pid>)", in the order the system
  // reports them.
  std::vector<std::string> names;
  // The process id of each text of `names`, in the same order.
  std::vector<std::uint32_t> pids;
  // "<name> (process <pid>)" of each process that could not be looked at: a read of its tables
  // did not answer. Any of them may hold the file.
  std::vector<std::string> unchecked;
  // The system could not be asked, or not in full (a process could not be looked at, the path
  // cannot be made absolute): other processes may hold the file too, and an empty list does not
  // say that nobody does. Whoever must know that the file is free refuses on it.
  bool incomplete = false;
};

// Nothing holds an empty path or a missing file.
Holders processes_using(const std::filesystem::path& path);

// "<name> (process <pid>)"; an empty name leaves nothing in front.
std::string describe(std::string_view name, std::uint32_t pid);

}  // namespace kelvo_base::file_holders
