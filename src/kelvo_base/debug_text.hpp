#pragma once
// The debug form of a text, as messages quote names that came from outside: in double quotes,
// with anything that would not show plainly written as an escape.
#include <string>
#include <string_view>

namespace kelvo_base::debug_text {

// The text in double quotation marks. A backslash, a double quote, a tab, a carriage return, a
// line feed and NUL are written as \\, \", \t, \r, \n and \0; any other character that cannot
// be printed (controls, format characters, separators other than the space, private use,
// unassigned code points) and every combining (grapheme-extending) character as \u{hex} with
// its code point in lowercase hexadecimal. A single quote stays as it is. Bytes that are not
// UTF-8 read as U+FFFD, one per maximal invalid sequence.
std::string debug_form(std::string_view text);

// Whether `debug_form` writes the code point as a \u{hex} escape.
bool escaped_in_debug_form(char32_t cp) noexcept;

}  // namespace kelvo_base::debug_text
