// Pure text helpers of the updater: which URLs it may request, how a
// digest text is normalised, how a URL's escapes decode, how an os-release
// value reads. None of them touches a file, logs or fails; any thread.
//
// strip_prefix_ignore_ascii_case is public for its tests alone; no other file
// of the program calls it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/updater/release_client.h"

namespace qz {

// True only for an "https://" URL (scheme in any letter case) whose host,
// without user information, port and surrounding white space, equals the
// endpoint's host letter case aside, and whose path holds no ".." segment,
// also behind up to three layers of percent-encoding, and no malformed
// escape. Every doubt is a refusal.
bool url_within_base(const UpdateEndpoint& endpoint, std::string_view url);

// Whether an installer URL's last path segment (query and fragment cut off),
// percent-decoded as the download's file name is, can name a file in the
// update's folder: not "." or "..", which would name the folder itself or its
// parent. A segment that does not decode counts as written; an empty one
// (a path ending in "/") is left to the download's fallback name.
bool installer_url_names_a_file(std::string_view url);

// The rest of `text` behind `prefix`, ASCII letter case aside; nothing when
// `text` does not begin with it or the cut would split a UTF-8 character.
std::optional<std::string_view> strip_prefix_ignore_ascii_case(std::string_view text, std::string_view prefix);

// Trimmed (Unicode white space), every leading lower-case "sha256:" removed,
// ASCII capitals lowered. No check of length or digits.
std::string normalize_sha256(std::string_view text);

// "%XX" escapes and "+" decoded, each byte becoming the character of that
// code point; repeated while a pass changes the text, at most three passes.
// Nothing when any pass meets a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

// The value of `key` in an os-release text: the first line whose trimmed
// part before its first "=" equals the key, its value trimmed, stripped of
// surrounding quotes of either kind and lower-cased (ASCII); empty when no
// line has the key.
std::string os_release_value(std::string_view text, std::string_view key);

}  // namespace qz
