#pragma once
// The few Unicode rules output naming needs (ICU): full lower-casing and the letter-or-number
// class of a code point.
#include <string>
#include <string_view>

namespace vaxo {

// Full Unicode lower-casing (final sigma and multi-character mappings included); bytes that are
// not UTF-8 are replaced first.
std::string unicode_lower(std::string_view text);

// Alphabetic, or general category Nd, Nl or No.
bool is_letter_or_number(char32_t code_point);

// Unicode White_Space removed from both ends (text that is not UTF-8 is replaced first).
std::string trim_unicode_space(std::string_view text);

}  // namespace vaxo
