// Text helpers shared by every module: Unicode-aware trimming, lossy UTF-8
// decoding, character-count truncation and the one-line summary of a
// command's output.
//
// truncate_output is this module's own step, declared here only so that its
// tests reach it alone.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// The length in bytes of the character at s[i] when it is Unicode white
// space, else 0. Reads only the bytes of that character.
std::size_t white_space_length(std::string_view s, std::size_t i);

// The text without leading and trailing Unicode white space. The input is
// expected to be valid UTF-8; invalid bytes are never treated as space.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// The input with every invalid UTF-8 sequence replaced by U+FFFD, one
// replacement per maximal invalid subpart (the common "lossy" decoding).
std::string utf8_lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t char_count(std::string_view s);

// The first n characters (not bytes) of valid UTF-8 text; never splits a
// character.
std::string_view take_chars(std::string_view s, std::size_t n);

// The parts of `text` between the `sep` characters, in order; empty parts
// are kept ("" gives one empty part, as do two separators in a row).
std::vector<std::string_view> split(std::string_view text, char sep);

// ASCII lower case; other bytes unchanged.
std::string ascii_lower(std::string_view s);

// The trimmed text, cut to its first 50,000 characters followed by
// "… [truncated N chars]" when longer.
std::string truncate_output(std::string_view s);

// One line for logs and error texts from a finished command's standard
// output and standard error (both already decoded).
std::string summarize_output(std::string_view out, std::string_view err);

// A user-facing failure followed by the pointer to the desktop log.
std::string with_view_logs_hint(std::string_view reason);

// Lower-case hexadecimal form of a 32-byte digest.
std::string hex_digest(std::span<const unsigned char, 32> digest);

// The text as one single-quoted word for sh: embedded quotes are closed,
// escaped and reopened.
std::string shell_quote(std::string_view s);

// `text` as a double-quoted string with backslash escapes (\" \\ \n \r \t \0,
// other control characters as \u{XX}), the way panics and paths are quoted
// in messages.
std::string quote_escaped(std::string_view text);

std::string trimmed_string(std::string_view s);

}  // namespace qz
