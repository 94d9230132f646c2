// Text helpers shared by error messages across the core.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tolmark {

// Shortest round-trip decimal of `v`: positional from 1e-7 up to below 1e21
// ("0.55", "1", "0.0000001", "9223372036854776000" for 2^63, "-0"), so ids and
// thresholds read as plain numbers; beyond that the same digits with an
// exponent as Python's repr writes them ("1e+308", "5e-324"), where the
// positional form would run to hundreds of digits. "NaN", "inf", "-inf".
std::string format_f64(double v);
void append_f64(std::string& out, double v);

// "[0a, ff, …]": two-digit lower-case hex bytes, comma separated.
std::string hex_byte_list(std::span<const std::uint8_t> bytes);

// Appends the UTF-8 encoding of the scalar value `cp`.
void append_utf8(std::string& out, char32_t cp);

// `bytes` in double quotes as a debug rendering: invalid UTF-8 becomes U+FFFD;
// quotes and backslashes are escaped, tab, CR, LF and NUL are "\t", "\r",
// "\n", "\0"; other non-printable characters and combining marks are
// "\u{hex}" (lower case); everything else, non-ASCII included, is kept.
std::string debug_quoted(std::string_view bytes);

// `text` as a JSON string with only the escapes JSON requires: the quotation
// mark and the reverse solidus behind a reverse solidus, characters below
// U+0020 as \b, \t, \n, \f, \r or \u00xx (lower case); "/", U+007F and
// everything above kept. The manifest documents' one string form.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tolmark
