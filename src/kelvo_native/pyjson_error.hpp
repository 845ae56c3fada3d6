#pragma once
// The grammar of the earlier tool's JSON decoder, used only to word why a text was refused:
// the message and the position (in code points) at which that decoder would have stopped. It
// validates and measures; it builds no values.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo_native::pyjson_error {

struct Fault {
  std::string_view message;  // one of the fixed texts, e.g. "Expecting value"
  std::size_t position = 0;  // code points from the start of the text
};

// The position just after a complete value, or the fault.
using Outcome = std::expected<std::size_t, Fault>;

// Iterative, so that no depth of nesting exhausts the stack.
class Scanner {
 public:
  // A value starting at `position`.
  static Outcome value(std::u32string_view text, std::size_t position);
  // A string whose opening quotation mark is just before `position`.
  static Outcome string(std::u32string_view text, std::size_t position);
};

// Why the earlier decoder refuses the whole text, with its line, column and character
// position ("Expecting value: line 1 column 1 (char 0)"), or none when it accepts it.
std::optional<std::string> describe(std::string_view text);

// JSON white space: space, tab, line feed, carriage return.
bool is_json_space(char32_t c);
std::size_t skip_space(std::u32string_view text, std::size_t position);

}  // namespace kelvo_native::pyjson_error
