// The few Unicode rules the import needs, from ICU: validation, lower-casing
// and white space. Every function takes UTF-8 text; `to_lower`,
// `trim_white_space` and `split_at_white_space` expect text that `is_utf8`
// accepts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vlm::import {

// Well-formed UTF-8: no stray or overlong sequences, no surrogates, nothing
// above U+10FFFF.
bool is_utf8(std::string_view text);

// Full Unicode lower-casing with the root locale (language-neutral): one
// character may become several ("İ" gives "i" and U+0307), and a capital
// sigma at the end of a word becomes the final sigma.
std::string to_lower(std::string_view text);

// White space is the Unicode White_Space property (blank, tab, CR, LF, VT,
// FF, NEL, no-break space and the other Unicode spaces).
std::string_view trim_white_space(std::string_view text);
std::vector<std::string_view> split_at_white_space(std::string_view text);

}  // namespace vlm::import
