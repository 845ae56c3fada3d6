#pragma once
// The update jobs: "update_plan" (plan and report the summary), "update" (plan, stage and hand
// over to the update helper) and "update_recover" (settle an interrupted update, then remove
// stale staging folders).
#include <filesystem>
#include <string_view>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/jobs/abi.hpp"
#include "kelvo_core/update/plan.hpp"

namespace kelvo_core::update {

// The request of an "update_plan" or "update" job: "package_root", "source" {"path"},
// "data_root", "hud_layout", "allow_downgrade", "allow_unsigned", "relaunch".
kelvo_base::Result<UpdateRequest> parse_update_request(const kelvo_base::JsonObject& request);

// Starts one of the three jobs; an error means the request is not accepted.
kelvo_base::Result<abi::Job> start_job(std::string_view job, const kelvo_base::JsonObject& request);

}  // namespace kelvo_core::update
