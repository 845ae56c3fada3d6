#pragma once
// The data jobs of the front end's data screen: the data plan, backup, restore preview,
// restore, restore recovery, clearing the renderer cache and removing the prepared game. A
// request is checked on the caller's thread, so a refused one starts no job and emits no
// event; the job then resolves the installation inventory on its own worker thread and runs
// the operation.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_core::abi {
class Job;
}

namespace kelvo_core::inventory {
struct InventoryRequest;
}

namespace kelvo_core::data_actions {

// The job names this starter answers, in the capability document's order.
std::span<const std::string_view> data_job_names();

// None when `job` is not a data job; otherwise the started job or the request's refusal.
std::optional<kelvo_base::Result<abi::Job>> start(std::string_view job, const kelvo_base::JsonObject& request);

// The request read as an inventory request: its "format" and "sizes" replaced.
kelvo_base::Result<inventory::InventoryRequest> inventory_request(const kelvo_base::JsonObject& request, bool sizes);

// A member that must be a text of at least one character: "<key> must be a path".
kelvo_base::Result<std::filesystem::path> path_field(const kelvo_base::JsonObject& request, std::string_view key);

// Null or absent: none; an array of texts: the texts; anything else "<key> must list names".
kelvo_base::Result<std::optional<std::vector<std::string>>> names_field(const kelvo_base::JsonObject& request,
                                                                        std::string_view key);

}  // namespace kelvo_core::data_actions
