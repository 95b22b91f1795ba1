// UTF-8 text as the tables and reports need it: cleanup, code-point widths,
// padding, cutting, trimming and sizes in MB.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorlen {

// `bytes` with every byte sequence that is not valid UTF-8 dropped.
std::string drop_invalid_utf8(std::string_view bytes);

// True when `bytes` is valid UTF-8 throughout.
bool is_valid_utf8(std::string_view bytes);

// Number of characters in `text`: its code points, and each byte that is
// not part of valid UTF-8 counted as one.
std::size_t code_point_count(std::string_view text);

// The first `count` characters of `text` (all of it when shorter), counted
// as code_point_count counts them.
std::string cut_code_points(std::string_view text, std::size_t count);

// `text` padded with spaces after it up to `width` code points; never cut.
std::string pad_right(std::string_view text, std::size_t width);

// `text` padded with spaces before it up to `width` code points; never cut.
std::string pad_left(std::string_view text, std::size_t width);

// `text` cut to `width` code points, then padded after it to `width`.
std::string fit(std::string_view text, std::size_t width);

// `text` with the ASCII letters A-Z in lower case.
std::string ascii_lower(std::string_view text);

// `text` without white space at either end (ASCII and Unicode white space).
std::string trim(std::string_view text);

// `text` with its control characters (C0 but tab, DEL, C1) written as
// visible escapes ("\x1b", "\u009b"), so it cannot steer a terminal.
// Undecodable bytes 0x80-0x9F, which 8-bit terminals take as C1, become
// "\x9b"; all other bytes are kept.
std::string escape_control_characters(std::string_view text);

// True when `text` holds a control character of any kind: C0 (tab too),
// DEL, C1, or an undecodable byte 0x80-0x9F that 8-bit terminals take as
// C1. Such names are refused for files and directories the server names.
bool has_control_characters(std::string_view text);

// `bytes` as a quoted, ASCII-only JSON string: lower-case \u escapes,
// surrogate pairs beyond U+FFFF, short escapes for quote, backslash and
// \b \f \n \r \t, other C0 controls as \u00XX, DEL and "/" as they are
// (standard JSON escapes only U+0000-U+001F). Each undecodable
// byte becomes a lone low surrogate \udcXX, so names that are not UTF-8
// keep their bytes for a reader that decodes them back.
std::string json_string(std::string_view bytes);

// `bytes` / 1048576, correctly rounded to `decimals` decimals.
std::string format_mb(double bytes, int decimals);

// `parts` with `separator` between each two.
std::string join(const std::vector<std::string>& parts, const std::string& separator);

}  // namespace vorlen
