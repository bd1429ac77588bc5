/*
 * Handles text as raw UTF-8 bytes, without a locale. decode_at is the strict decoder behind
 * trimming, validation and lossy decoding, and its 0 for malformed bytes means something different
 * to each: trimming stops there, is_valid_utf8 fails, and utf8_lossy emits U+FFFD and skips
 * invalid_prefix_len bytes. char_count and take_chars do not decode; they count bytes that are not
 * continuation bytes, which equals characters only in valid text. summarize_output passes each
 * stream through truncate_output, which trims before it counts and cuts. Trimming, take_chars and
 * split return views, so the caller's text must outlive them.
 */
#include "core/util/text.h"

#include <fmt/format.h>

namespace qz {
namespace {

constexpr std::size_t kOutputCharLimit = 50000;

// Decodes one well-formed UTF-8 sequence at s[i]. Returns its length, or 0
// when the bytes there are not a well-formed sequence (per the Unicode
// well-formed byte table, so overlongs and surrogates are rejected).
std::size_t decode_at(std::string_view s, std::size_t i, char32_t* out) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  std::size_t len;
  // These bounds apply to the second byte only. After E0 or F0 a lower one would be overlong,
  // after ED a higher one a surrogate, and after F4 a value above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char b = byte(i + k);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  *out = cp;
  return len;
}

// Length of the maximal prefix of an ill-formed sequence at s[i] (at least
// one byte), which lossy decoding replaces by a single U+FFFD.
std::size_t invalid_prefix_len(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  std::size_t len;
  // Must stay the same bounds as in decode_at, or the skipped length no longer matches what was
  // rejected.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // Counts the lead and the continuation bytes that still fit. E2 82 before 'x' gives 2; ED A0 80
  // gives 1, because A0 is above 9F, and the two bytes left are then judged alone.
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const unsigned char b = byte(i + k);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) break;
  }
  return k;
}

// Decodes the last code point of valid UTF-8 text ending at s[end-1].
std::size_t last_char_len(std::string_view s, std::size_t end, char32_t* out) {
  // Needs end > 0. Steps back over at most three continuation bytes to find the lead.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const std::size_t len = decode_at(s, start, out);
  // The sequence must end exactly at end. For 'a' followed by a stray 80, start lands on 'a',
  // whose length 1 differs from 2, so trim_end stops and keeps the stray byte.
  if (len != end - start) {
    *out = 0;  // not valid here: treat as a non-space byte
    return 1;
  }
  return len;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t white_space_length(std::string_view s, std::size_t i) {
  const unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return (b == ' ' || (b >= '\t' && b <= '\r')) ? 1 : 0;
  // Every white-space character outside ASCII takes two or three bytes.
  char32_t c = 0;
  std::size_t len = 0;
  // The size checks keep a character cut off at the end of s from being read past it; the result
  // is then 0. U+3000, bytes E3 80 80, gives 3.
  if (b >= 0xC2 && b <= 0xDF && i + 1 < s.size()) {
    c = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF && i + 2 < s.size()) {
    c = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
        (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
    len = 3;
  }
  return len > 0 && is_unicode_white_space(c) ? len : 0;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    const std::size_t len = decode_at(s, i, &c);
    if (len == 0 || !is_unicode_white_space(c)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    char32_t c;
    const std::size_t len = last_char_len(s, end, &c);
    if (!is_unicode_white_space(c)) break;
    end -= len;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t c;
    const std::size_t len = decode_at(bytes, i, &c);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // At least 1, so the loop always moves forward.
      i += invalid_prefix_len(bytes, i);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t c;
    const std::size_t len = decode_at(bytes, i, &c);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char b : s) {
    if ((b & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string_view take_chars(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops at the lead byte of character n + 1, so every byte of character n is already
      // included. Text of n characters or fewer falls through and is returned whole.
      if (seen == n) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string truncate_output(std::string_view s) {
  const std::string_view t = trim(s);
  const std::size_t count = char_count(t);
  if (count <= kOutputCharLimit) return std::string(t);
  return fmt::format("{}\u2026 [truncated {} chars]", take_chars(t, kOutputCharLimit), count - kOutputCharLimit);
}

std::string summarize_output(std::string_view out, std::string_view err) {
  std::string o = truncate_output(out);
  std::string e = truncate_output(err);
  // White space alone counts as empty, since both were trimmed. With both empty the result is
  // empty.
  if (!o.empty() && !e.empty()) return fmt::format("stdout: {} | stderr: {}", o, e);
  return o.empty() ? e : o;
}

std::string with_view_logs_hint(std::string_view reason) {
  return fmt::format("{} Open tray \u2192 View Logs for details.", reason);
}

std::string hex_digest(std::span<const unsigned char, 32> digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(sep);
    // Without a separator, at is npos and this takes the whole rest. After a trailing separator
    // the rest is empty and still becomes a part.
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote and reopens: it's becomes 'it'\''s'. Empty text
      // gives '', still one word.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string trimmed_string(std::string_view s) { return std::string(trim(s)); }

std::string quote_escaped(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace qz
