#pragma once
// The engine runs of the update helper: the new package's own tool started twice during an
// update (to rebind the prepared game, then to check the installation), its lifetime tied to
// the helper's, its JSON answer found in its standard output and every failure turned into
// one error that names the run.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/os/process.hpp"
#include "kelvo_core/update/proposal.hpp"

namespace kelvo_core::update_helper {

using HelperProgram = update::Program;

// This process's environment without the update's three variables (names compared without
// regard to ASCII case, as Windows compares them), for the programs the helper starts.
kelvo_base::os::EnvironmentPairs environment_without_update_variables();

// Program::parse of a member that may be missing (none then).
std::optional<HelperProgram> parse_program(const kelvo_base::JsonValue* value);

inline constexpr std::string_view kRebindLabel = "The new version could not bind your prepared game";
inline constexpr std::string_view kValidateLabel = "The updated installation could not be checked";

// Runs the program with OSTRELIN_KELVO_UPDATE_JOURNAL set to the update id (and without the
// helper's own two variables), bound to the helper's life, and answers its JSON object. A
// non-zero exit with an answer fails with engine_failure; no answer fails with the exit status
// and the last lines of its standard error.
kelvo_base::Result<kelvo_base::JsonValue> run_engine(const HelperProgram& program, std::string_view update_id,
                                                     std::string_view label);

// label + ": " + the answer's "error" text, or "no result".
kelvo_base::KelvoError engine_failure(std::string_view label, const kelvo_base::JsonValue& answer);

// The engine's answer in its standard output: the whole text as one object, else the last line
// whose text from its first "{" on is one object. None without one.
std::optional<kelvo_base::JsonValue> find_answer(std::string_view out);
// "exit code: N", in hexadecimal with "0x" when the top bit is set.
std::string exit_status_text(std::uint32_t code);
// The last three lines of standard error, newest first, joined with " | ".
std::string error_tail(std::string_view err);

// Whether the installation state after the update is acceptable given the state before.
bool accepted_after_update(std::string_view before, std::optional<std::string_view> reason_before,
                           std::string_view after);
// The acceptable state named for the message of a refused validation.
std::string expected_after_update(std::string_view before, std::optional<std::string_view> reason_before);

}  // namespace kelvo_core::update_helper
