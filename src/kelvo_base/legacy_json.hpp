#pragma once
// The one JSON writer of the system, and the loader of JSON object files.
//
// Stored files, event lines and the SHA-256 identities of caches and prepared titles depend on
// the exact bytes written here: key order, separators, indentation, escapes and number forms.
// The forms follow Python's json module (sort_keys, ensure_ascii, indent=2 and the separators)
// except that U+007F is written as it is.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/json.hpp"

namespace kelvo_base::legacy_json {

enum class DumpLayout {
  Indented,  // "," and ": ", each element on its own line, 2 spaces per level
  Compact,   // "," and ":", no line breaks
  Spaced,    // ", " and ": ", no line breaks
};

struct DumpOptions {
  bool sort_keys = true;     // members of every object by key bytes (code-point order)
  bool ensure_ascii = true;  // every character above U+007F as \u escapes
  DumpLayout layout = DumpLayout::Compact;
};

// Appends the text of `value`; `level` is 0 for a top-level value and sets the indentation of
// the Indented layout. Never fails.
void write_value(std::string& buffer, const JsonValue& value, const DumpOptions& options,
                 int level);
// Appends the quoted, escaped text. Bytes that are not UTF-8 are written as U+FFFD, one per
// maximal invalid sequence, so the output is always valid JSON.
void write_string(std::string& buffer, std::string_view text, bool ensure_ascii);
// The shortest text that reads back as the same float, in Python's repr form: 1.0, 1e+16,
// 1.5e-05, -0.0, NaN, Infinity, -Infinity.
std::string python_float_repr(double value);

// File form: sorted, ASCII, Indented, one "\n" at the end.
std::string pretty_file_bytes(const JsonValue& value);
// Line form: sorted, ASCII, Compact, one "\n" at the end.
std::string compact_line_bytes(const JsonValue& value);
// The text at level 0 with no line break at the end.
std::string dumps(const JsonValue& value, const DumpOptions& options);

// ---- Reading -------------------------------------------------------------------------------
//
// The reader's messages, and the line and column it reports, are those of the reader that
// wrote the earlier files' error texts; users and tests rely on them word for word.

// Arrays and objects nested this deep are accepted; one level more is refused.
inline constexpr int kMaxNesting = 127;

struct ParseError {
  std::string message;     // the reader's wording alone, e.g. "trailing characters"
  std::size_t line = 0;    // from 1; 0 when the failure has no position (bytes not UTF-8)
  std::size_t column = 0;  // bytes of that line up to and including the byte where it stopped
  // "<message> at line L column C", or the message alone when there is no position.
  std::string text() const;
};

// What the reader settled on its own in a text that it accepted. Readers of files that must be
// taken whole (settings) refuse a text on these.
struct ParseReport {
  // An object repeated a key: the later value won, at the position of the first.
  bool repeated_key = false;
  // An integer lay outside both 64-bit ranges and was read as the nearest float.
  bool integer_out_of_range = false;
};

struct ParsedDocument {
  JsonValue value;
  ParseReport report;
};

// One JSON value from the bytes of a file: a leading UTF-8 byte-order mark is dropped, the rest
// must be UTF-8 ("not UTF-8: " and the decoder's description, without position), white space
// may surround the value, objects keep the order of the text, numbers with a fraction or an
// exponent are correctly rounded, and nesting is limited to kMaxNesting. "-0" reads as the
// float -0.0, so that writing it back keeps its sign.
std::expected<ParsedDocument, ParseError> parse(std::string_view bytes);

// The object in the bytes of a JSON object file, or the full text of the failure (a value that
// is not an object gives "JSON document is not an object").
std::expected<JsonObject, std::string> load_object(std::string_view bytes);
// The same, telling what the reader settled on its own.
std::expected<JsonObject, std::string> load_object(std::string_view bytes, ParseReport& report);

// ---- UTF-8 ---------------------------------------------------------------------------------

// Where bytes stop being UTF-8, described as the decoder whose wording the loader reports.
struct Utf8Error {
  std::size_t valid_up_to = 0;            // bytes before the bad sequence
  std::optional<std::size_t> error_len;   // its length; none when the input ends inside it
  // "invalid utf-8 sequence of N bytes from index I" or
  // "incomplete utf-8 byte sequence from index I".
  std::string message() const;
};

std::optional<Utf8Error> check_utf8(std::string_view bytes);

// The code point at `pos`, advancing `pos` past it. A maximal invalid sequence (or an
// incomplete one at the end) gives U+FFFD and is skipped whole. `pos` must be below the size.
char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept;

}  // namespace kelvo_base::legacy_json
