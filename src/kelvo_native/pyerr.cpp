/*
 * Turns OS failures, time-outs, undecodable bytes and refused JSON into message text.
 * load_json_object shows the main path: it reads the bytes, drops a byte-order mark, checks the
 * UTF-8, then hands the text to json_loads and requires an object. Read failures go through
 * open_error, which falls back to os_error when it has no wording of its own, and io_failure wraps
 * the result. The functions share no state, so they can be called in any order.
 */
#include "kelvo_native/pyerr.hpp"

#include <cmath>
#include <cstdio>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_native/pyjson_error.hpp"
#include "kelvo_native/utf8.hpp"

namespace kelvo_native::pyerr {

namespace {

namespace os = kelvo_base::os;

// White space that ends a system message, as the earlier tool trimmed it.
bool is_trailing_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string quoted_path(const std::filesystem::path& path) {
  // The lossy pass comes first so that a path that is not valid Unicode can still be quoted.
  return kelvo_base::pyvalue::repr_str(utf8::lossy(os::path_to_utf8(path)));
}

}  // namespace

std::string os_error(const OsError& error, const std::optional<std::filesystem::path>& path) {
  if (!error.has_code()) return error.text;
  std::string_view text = error.text;
  // The number already stands in the bracketed prefix, so a trailing " (os error N)" is cut off.
  // With Windows code 5, "Access is denied. (os error 5)" loses its suffix and then its full stop,
  // giving "[WinError 5] Access is denied".
  if (const auto cut = text.rfind(" (os error "); cut != std::string_view::npos) text = text.substr(0, cut);
  std::u32string cps = utf8::to_code_points(text);
  while (!cps.empty() && (is_trailing_space(cps.back()) || cps.back() == U'.')) cps.pop_back();
  std::string out = error.family == os::CodeFamily::Windows ? "[WinError " : "[Errno ";
  out += std::to_string(error.code);
  out += "] ";
  out += utf8::from_code_points(cps);
  if (path) {
    out += ": ";
    out += quoted_path(*path);
  }
  return out;
}

std::string open_error(const OsError& error, const std::filesystem::path& path) {
  // An error without a code is its own text; the bounded reader's refusals (not a regular
  // file, too large) already name the file in it.
  if (!error.has_code()) return error.text;
  if (error.family == os::CodeFamily::Windows) {
    // Windows reports a missing file (2) and a missing directory on the way to it (3) separately;
    // both get the one errno wording.
    if (error.code == 2 || error.code == 3) return "[Errno 2] No such file or directory: " + quoted_path(path);
    if (error.code == 5) return "[Errno 13] Permission denied: " + quoted_path(path);
  }
  // errno values already read as the earlier tool's open failures.
  return os_error(error, path);
}

kelvo_base::KelvoError io_failure(const OsError& error, std::string message) {
  // Built with an empty message, which is then overwritten, so the caller's text stands exactly as
  // given.
  kelvo_base::KelvoError e = kelvo_base::KelvoError::io("", error);
  e.message = std::move(message);
  return e;
}

std::string decode_text(std::string_view bytes) {
  // Decoding before the line-end pass cannot disturb it, because "\r" and "\n" never occur inside
  // a multi-byte UTF-8 sequence. The result is never longer than the decoded text, so one reserve
  // is enough.
  const std::string text = utf8::lossy(bytes);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // Skips the "\n" of a pair so that it counts once: "a\r\n\rb" becomes "a\n\nb".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string command_repr(const std::vector<os::OsString>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += kelvo_base::pyvalue::repr_str(os::os_string_to_utf8(args[i]));
  }
  out += "]";
  return out;
}

std::string timeout_expired(const std::vector<os::OsString>& args, double seconds) {
  std::string s;
  // The bound keeps the cast to long long in range. Infinity and NaN fail this test too and take
  // the float text.
  if (std::fabs(seconds) < 1e15 && std::trunc(seconds) == seconds) {
    // The callers gave whole seconds as integers.
    s = std::to_string(static_cast<long long>(seconds));
  } else {
    s = kelvo_base::legacy_json::python_float_repr(seconds);
  }
  return "Command '" + command_repr(args) + "' timed out after " + s + " seconds";
}

std::expected<kelvo_base::JsonValue, std::string> json_loads(std::string_view text) {
  auto parsed = kelvo_base::legacy_json::parse(text);
  // The strict reader alone decides acceptance; the second scan of the text is paid for only after
  // a refusal and only supplies the wording.
  if (parsed) return std::move(parsed->value);
  if (auto legacy = pyjson_error::describe(text)) return std::unexpected(std::move(*legacy));
  return std::unexpected(parsed.error().text());
}

std::optional<std::string> utf8_decode_error(std::string_view bytes) {
  const auto bad = kelvo_base::legacy_json::check_utf8(bytes);
  if (!bad) return std::nullopt;
  const std::size_t at = bad->valid_up_to;
  // Indexing is valid because a reported fault lies at an existing byte. Bytes 0x80 to 0xC1 and
  // 0xF5 upwards can never start a sequence; with another first byte, it is a later byte that is
  // wrong.
  const auto b = static_cast<unsigned char>(bytes[at]);
  const char* reason = !bad->error_len          ? "unexpected end of data"
                       : (b < 0xC2 || b >= 0xF5) ? "invalid start byte"
                                                 : "invalid continuation byte";
  // The decoder names the maximal invalid subsequence: one byte by its value, several by
  // their range.
  const std::size_t length = bad->error_len ? *bad->error_len : bytes.size() - at;
  // "a" followed by 0xFF gives "byte 0xff in position 1". "a" followed by 0xE2 0x82 ends too
  // early, so the length is 3 - 1 = 2 and the text is "bytes in position 1-2".
  std::string where;
  if (length <= 1) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    where = std::string("byte 0x") + hex + " in position " + std::to_string(at);
  } else {
    where = "bytes in position " + std::to_string(at) + "-" + std::to_string(at + length - 1);
  }
  return "'utf-8' codec can't decode " + where + ": " + reason;
}

kelvo_base::Result<kelvo_base::JsonObject> load_json_object(const std::filesystem::path& path) {
  auto bytes = kelvo_base::fsutil::read_file(path, kelvo_base::fsutil::kDocumentLimit);
  if (!bytes) return kelvo_base::fail(io_failure(bytes.error(), open_error(bytes.error(), path)));
  std::string_view data = *bytes;
  // Dropped before the checks, so positions in later messages count from after the mark.
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  // Checked before parsing, so a bad byte is reported by its byte position and not as a JSON
  // fault.
  if (auto bad = utf8_decode_error(data)) return kelvo_base::fail(kelvo_base::KelvoError::invalid(std::move(*bad)));
  auto value = json_loads(data);
  if (!value) return kelvo_base::fail(kelvo_base::KelvoError::invalid(std::move(value.error())));
  if (auto* object = value->as_object()) return std::move(*object);
  return kelvo_base::fail(
      kelvo_base::KelvoError::invalid(utf8::lossy(os::path_to_utf8(path)) + " does not contain a JSON object"));
}

std::string tail(std::string_view text, std::size_t count) {
  if (count == 0) return {};
  // Walk back over whole characters: a character starts at any byte that is not 10xxxxxx.
  std::size_t pos = text.size();
  // A text with fewer than `count` characters is returned whole, since the walk stops at 0. For
  // "aé" and a count of 1, pos goes from 3 over the continuation byte at 2 to the lead byte at 1,
  // giving "é".
  std::size_t seen = 0;
  while (pos > 0 && seen < count) {
    --pos;
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
    ++seen;
  }
  return std::string(text.substr(pos));
}

}  // namespace kelvo_native::pyerr
