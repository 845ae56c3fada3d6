#pragma once
// The lexical path rules of both kinds of host, as pure functions of text, so that each set
// of rules can be tested on either build. Texts are a host's path text in 8-bit form: the
// bytes of a POSIX path, or a Windows path's UTF-16 as generalized UTF-8 (an unpaired
// surrogate kept as its three-byte sequence), which loses nothing.
//
// Windows rules: drive (C:), UNC share (\\server\share), verbatim (\\?\...) and device
// (\\.\name) prefixes; "\" and "/" both separate except after a verbatim prefix, where only
// "\" does; names compare without regard to letter case. POSIX rules: "/" only, and names
// compare exactly.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo_prepare::path_rules {

enum class Style { Windows, Posix };

// The rules of this build's host.
Style host_style();

enum class Kind { Prefix, Root, CurDir, ParentDir, Name };

struct Component {
  Kind kind;
  std::string text;  // as written; a root is the separator itself
};

std::vector<Component> components(Style s, std::string_view path);

// Has a prefix and a root (Windows; UNC, device and verbatim prefixes carry their root
// implicitly), or begins with "/" (POSIX).
bool is_absolute(Style s, std::string_view path);

// `p` joined onto `folder`: an absolute `p`, or one with any prefix, replaces the folder; a
// `p` with a root but no prefix keeps only the folder's prefix; anything else is appended
// after one separator, none when the folder is empty, already ends with one or is a bare
// drive.
std::string join(Style s, std::string_view folder, std::string_view p);

// Lexical normal form: the prefix as written, one separator for the root, no "." or ".."
// (a ".." never climbs above the root), no empty names and no trailing separator.
std::string normalize(Style s, std::string_view path);

// The path without its last name, and that name; none when the path does not end in a name.
std::optional<std::pair<std::string, std::string>> split_last(Style s, std::string_view path);

// The comparison key of one component's text: with Windows rules, "/" becomes "\" and the
// text is lowercased by the full default mapping; with POSIX rules, the text itself. Texts
// that are not valid Unicode compare by their lossy form.
std::string key(Style s, std::string_view component_text);

// Whether every component of `base` equals, by key, the component of `path` at its place.
bool is_relative_to(Style s, std::string_view path, std::string_view base);

// True when the text is valid Unicode in this style's encoding (strict UTF-8: an encoded
// surrogate does not count).
bool is_valid_unicode(std::string_view text);

// The text as UTF-8 with U+FFFD for every invalid sequence (Windows: one for each unpaired
// surrogate).
std::string lossy(Style s, std::string_view text);

// Drops the verbatim prefix from a final path: "\\?\UNC\" becomes "\\", and "\\?\" goes.
std::string strip_final_prefix(std::string_view text);


// UTF-16 to generalized UTF-8 and back, losslessly.
std::string wtf8_from_utf16(std::u16string_view text);
std::u16string utf16_from_wtf8(std::string_view text);

}  // namespace kelvo_prepare::path_rules
