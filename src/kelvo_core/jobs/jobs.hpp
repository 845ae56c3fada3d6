#pragma once
// What the tool offers a front end: the capability document and the job names it accepts.
#include <span>
#include <string_view>

#include "kelvo_base/json.hpp"

namespace kelvo_core::jobs {

// The version of the job request and event protocol.
inline constexpr unsigned kAbiVersion = 4;

// The job names this build runs, in the order the capability document lists them.
std::span<const std::string_view> job_names();

// "ostrelin_kelvo_capabilities_v1": protocol and tool versions, release target, input
// formats, job names and queries. The same document on every call.
kelvo_base::JsonValue capabilities();

}  // namespace kelvo_core::jobs
