#pragma once
// What the tool offers a front end: the capability document, the job names it accepts, and
// the one entry that reads a job request and starts its job.
#include <span>
#include <string_view>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_core::abi {
class Job;
}

namespace kelvo_core::jobs {

// The version of the job request and event protocol.
inline constexpr unsigned kAbiVersion = 4;
// The tool's own version, as the capability document reports it and backups record it.
inline constexpr std::string_view kEngineVersion = "0.1.0";

// The job names this build runs, in the order the capability document lists them.
std::span<const std::string_view> job_names();
// Whether the named job only reads the installation. Such a job's start first asks whether the
// installation's folders answer (kelvo_core::answering) and is refused, naming the first that
// does not, before anything reads there.
bool reads_only(std::string_view job);

// "ostrelin_kelvo_capabilities_v1": protocol and tool versions, release target, input
// formats, job names and queries. The same document on every call.
kelvo_base::JsonValue capabilities();

// Reads the request bytes, checks its format and job, parses the job's members and starts
// the job on a worker thread of its own. A refused request starts nothing and leaves no
// trace; a refusal of kind InvalidInput without an OS code or an operation is stamped
// request_validation.
kelvo_base::Result<abi::Job> start(std::string_view request);

}  // namespace kelvo_core::jobs
