#pragma once
// The texts in which native work words its failures, byte for byte as the earlier tool wrote
// them: OS errors with their bracketed number, open failures, time-outs that quote the command,
// JSON decoding errors with line, column and position, and the decoding and tail of a helper
// program's output. Every failure of this library that shows an OS error goes through here.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/os/os_error.hpp"
#include "kelvo_base/os/process.hpp"

namespace kelvo_native::pyerr {

using kelvo_base::os::OsError;

// "[WinError N] message" for a Windows code ("[Errno N] message" for an errno value), then
// ": " and the quoted path when one is given; an error without a code gives its own text and
// no path.
std::string os_error(const OsError& error, const std::optional<std::filesystem::path>& path = std::nullopt);

// The text of a failed open: "[Errno 2] No such file or directory: " or "[Errno 13] Permission
// denied: " and the quoted path for a missing file or a refused access, else os_error.
std::string open_error(const OsError& error, const std::filesystem::path& path);

// The error for an OS failure worded by this module: kind, OS code and reason as
// KelvoError::io derives them, the message unchanged, nothing else set.
kelvo_base::KelvoError io_failure(const OsError& error, std::string message);

// A helper program's output as text: invalid UTF-8 replaced by U+FFFD, "\r\n" and lone "\r"
// both made "\n".
std::string decode_text(std::string_view bytes);

// "['prog', 'arg']": each argument quoted as a legacy value text.
std::string command_repr(const std::vector<kelvo_base::os::OsString>& args);

// "Command '[...]' timed out after S seconds"; a whole number of seconds is written without a
// fraction ("15"), any other in the legacy float text ("2.5").
std::string timeout_expired(const std::vector<kelvo_base::os::OsString>& args, double seconds);

// The value of a JSON text, or the earlier decoder's message for a refused one. A text that
// grammar accepts but the strict reader refuses (NaN, Infinity, numbers out of range, lone
// surrogates, nesting past the reader's limit) gets the reader's own description.
std::expected<kelvo_base::JsonValue, std::string> json_loads(std::string_view text);

// The JSON object in a file: a leading byte-order mark is dropped; a read failure is an OS
// failure worded by open_error; invalid UTF-8, a refused text or another value is an
// InvalidInput error with the earlier decoder's message.
kelvo_base::Result<kelvo_base::JsonObject> load_json_object(const std::filesystem::path& path);

// The last `count` characters (code points) of the text.
std::string tail(std::string_view text, std::size_t count);

// "'utf-8' codec can't decode byte 0xNN in position P: reason" for the first invalid
// sequence of the bytes ("bytes in position P-Q" when it is longer than one byte), or none
// when they are UTF-8.
std::optional<std::string> utf8_decode_error(std::string_view bytes);

}  // namespace kelvo_native::pyerr
